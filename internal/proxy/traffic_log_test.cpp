// The traffic log: slot order after wrapping, counters, filters across
// kinds, the JSON of entries and filters, and concurrent use.
#include "internal/proxy/traffic_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace zelk::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tests drive the log through its public calls and judge it by what Query, Stats and the JSON
// codec give back. Small helpers build HTTP entries and reduce a result to its ids, so most
// expectations are plain lists of strings in slot order. The fixture fills one log with mixed
// kinds at known offsets from this time, and a table of filters is run against it. The JSON tests
// compare exact text, so they depend on fixed times and on UTC. The last test runs readers and
// writers against one small log and counts inconsistent reads.
const Time kT0 = Time{} + std::chrono::seconds(1714564800);  // 2024-05-01T12:00:00Z

// Fields without a parameter keep their defaults, so a test that needs headers, a body or a
// duration sets them on the returned entry.
HTTPLogEntry httpEntry(std::string id, std::string method = "GET", std::string url = "/", int status = 200,
                       Time at = kT0) {
  HTTPLogEntry e;
  e.ID = std::move(id);
  e.Timestamp = at;
  e.Method = std::move(method);
  e.URL = std::move(url);
  e.StatusCode = status;
  return e;
}

std::vector<std::string> idsOf(const std::vector<LogEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e.HTTP)
      ids.push_back(e.HTTP->ID);
    else if (e.Error)
      ids.push_back(e.Error->ID);
    else if (e.Interaction)
      ids.push_back(e.Interaction->ID);
    else if (e.Mutation)
      ids.push_back(e.Mutation->ID);
    else if (e.Custom)
      ids.push_back(e.Custom->ID);
    else
      ids.push_back("<" + e.Type + ">");
  }
  return ids;
}

// Past capacity the newest entries overwrite the lowest slots, and Query
// reads in slot order; Clear empties the log and restarts at slot 0.
TEST(TrafficLogger, WrapsInSlotOrderAndClears) {
  TrafficLogger log(3);
  for (int i = 1; i <= 5; ++i) log.LogHTTP(httpEntry("e" + std::to_string(i)));
  // With three slots, e1 to e3 fill slots 0 to 2, e4 then replaces e1 in slot 0 and e5 replaces e2
  // in slot 1. Slot 2 still holds e3, the oldest survivor, which is why it is read last.
  EXPECT_THAT(idsOf(log.Query({})), ElementsAre("e4", "e5", "e3"));
  LoggerStats s = log.Stats();
  EXPECT_EQ(s.TotalEntries, 5);
  EXPECT_EQ(s.AvailableEntries, 3);
  EXPECT_EQ(s.MaxSize, 3);
  // Total counts every write since the start, so the dropped count is 5 written less 3 held.
  EXPECT_EQ(s.Dropped, 2);
  EXPECT_EQ(EncodeJSON(s), R"({"total_entries":5,"available_entries":3,"max_size":3,"dropped":2})");

  log.Clear();
  EXPECT_TRUE(log.Query({}).empty());
  s = log.Stats();
  EXPECT_EQ(s.TotalEntries, 0);
  EXPECT_EQ(s.AvailableEntries, 0);
  EXPECT_EQ(s.Dropped, 0);

  log.LogHTTP(httpEntry("after"));
  log.LogHTTP(httpEntry("after2"));
  // This order also checks the write position. Had it stayed at slot 2, where five writes leave
  // it, "after2" would have gone to slot 0 and been read first.
  EXPECT_THAT(idsOf(log.Query({})), ElementsAre("after", "after2"));

  // A capacity that is not positive falls back to the default.
  EXPECT_EQ(TrafficLogger(0).Stats().MaxSize, kDefaultLogSize);
  // The factory returns a pointer but must apply the same fallback, here for a negative capacity.
  EXPECT_EQ(NewTrafficLogger(-5)->Stats().MaxSize, kDefaultLogSize);
}

// A log holding entries of several kinds, each stamped a second apart, plus
// an entry whose record is missing and one of a kind nobody writes.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.LogHTTP(httpEntry("h-api", "GET", "/api/items?page=2", 200, kT0));
    log_.LogHTTP(httpEntry("h-fail", "POST", "/api/items", 502, kT0 + 1s));
    // Shares method, URL, status and time with h-fail and differs in its body. No filter in the
    // table looks at bodies, so the two ids appear together or not at all.
    auto failed = httpEntry("h-fail-2", "POST", "/api/items", 502, kT0 + 1s);
    failed.ResponseBody = "Cannot connect to target server\n";
    log_.LogHTTP(failed);
    log_.LogHTTP(httpEntry("h-page", "GET", "/index.html", 200, kT0 + 2s));
    log_.LogError({.ID = "err", .Timestamp = kT0 + 3s, .Message = "boom"});
    InteractionEvent click;
    click.ID = "click";
    click.Timestamp = kT0 + 4s;
    click.EventType = "click";
    log_.LogInteraction(click);
    // Copied from the click with the same time, so a time bound keeps or drops both and only the
    // event type can tell them apart.
    InteractionEvent input = click;
    input.ID = "input";
    input.EventType = "input";
    log_.LogInteraction(input);
    MutationEvent added;
    added.ID = "added";
    added.Timestamp = kT0 + 5s;
    added.MutationType = "childList";
    log_.LogMutation(added);
    CustomLog custom;
    custom.ID = "custom";
    custom.Timestamp = kT0 + 6s;
    log_.LogCustom(custom);
    // A zero time lies before any Since used here and before any Until, so these last two entries
    // vanish under a lower bound and stay under an upper one.
    log_.Log(LogEntry{.Type = "http"});     // no record: its time is zero
    log_.Log(LogEntry{.Type = "strange"});  // unknown kind: its time is zero
  }
  std::vector<std::string> query(const LogFilter& f) { return idsOf(log_.Query(f)); }

  // The capacity is well above the eleven entries written, so nothing wraps and slot order equals
  // the order of the writes in SetUp.
  TrafficLogger log_{100};
};

// Each condition narrows only its own kind; times bound every kind.
TEST_F(FilterTest, ConditionsApplyToTheirOwnKind) {
  // Written in SetUp's order. The comparison is ordered, so a new entry in SetUp has to be added
  // at the matching place in these lists.
  const std::vector<std::string> all = {"h-api", "h-fail", "h-fail-2", "h-page", "err",      "click",
                                        "input", "added",  "custom",   "<http>", "<strange>"};
  // What the HTTP conditions never look at: other kinds, and an http entry
  // without its record.
  const std::vector<std::string> notHTTP = {"err", "click", "input", "added", "custom", "<http>", "<strange>"};
  // Appending is enough to keep slot order because the entries with an HTTP record were logged
  // before the others.
  auto plus = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    LogFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, all},
      {"types", {.Types = {"http", "mutation"}}, {"h-api", "h-fail", "h-fail-2", "h-page", "added", "<http>"}},
      {"types exact", {.Types = {"HTTP", "interactions"}}, {}},
      {"url pattern keeps other kinds", {.URLPattern = "/api"}, plus({"h-api", "h-fail", "h-fail-2"}, notHTTP)},
      {"url pattern with type", {.Types = {"http"}, .URLPattern = "/api"}, {"h-api", "h-fail", "h-fail-2", "<http>"}},
      {"url pattern is plain text", {.Types = {"http"}, .URLPattern = "/api/*"}, {"<http>"}},
      {"methods case-sensitive", {.Methods = {"post"}}, notHTTP},
      {"methods", {.Methods = {"POST"}}, plus({"h-fail", "h-fail-2"}, notHTTP)},
      {"status codes", {.Types = {"http"}, .StatusCodes = {502}}, {"h-fail", "h-fail-2", "<http>"}},
      {"interaction types",
       {.InteractionTypes = {"click"}},
       {"h-api", "h-fail", "h-fail-2", "h-page", "err", "click", "added", "custom", "<http>", "<strange>"}},
      {"mutation types",
       {.MutationTypes = {"attributes"}},
       {"h-api", "h-fail", "h-fail-2", "h-page", "err", "click", "input", "custom", "<http>", "<strange>"}},
      {"since", {.Since = kT0 + 4s}, {"click", "input", "added", "custom"}},
      {"until", {.Until = kT0 + 1s}, {"h-api", "h-fail", "h-fail-2", "<http>", "<strange>"}},
      {"since and until inclusive", {.Since = kT0 + 4s, .Until = kT0 + 4s}, {"click", "input"}},
      {"every condition",
       {.Types = {"http", "interaction"},
        .Methods = {"POST"},
        .StatusCodes = {502},
        .Since = kT0 + 1s,
        .InteractionTypes = {"input"}},
       {"h-fail", "h-fail-2", "input"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure. The check below does not abort, so the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(query(c.filter), ElementsAreArray(c.want));
  }
}

// Entries and filters keep the keys, order and omissions that clients read;
// what the log writes reads back the same.
TEST(LogEntryJSON, KeysOrderAndOmission) {
  ::setenv("TZ", "UTC", 1);
  // The C library rereads TZ here. Without it a zone loaded earlier in the process could stay in
  // use, while the expected texts end in Z.
  tzset();
  TrafficLogger log(10);
  // The half second checks fractions: 1500 ms past the base is written as 01.5, with no trailing
  // zeros, while whole seconds get no fraction.
  auto http = httpEntry("req-1", "GET", "/api?q=1", 200, kT0 + 1500ms);
  http.RequestHeaders = {{"Accept", "text/html"}};
  // Durations are written as whole nanoseconds, so 2 ms becomes 2000000 and the response's 1 s
  // becomes 1000000000.
  http.Duration = 2ms;
  log.LogHTTP(http);

  InteractionEvent click;
  click.ID = "metric-2";
  click.Timestamp = kT0;
  click.EventType = "keydown";
  click.Target = {.Selector = "#q", .Tag = "input", .Classes = {"big"}, .Attributes = {{"name", "q"}}};
  click.Key = std::make_shared<KeyboardInfo>(KeyboardInfo{.Key = "a", .Code = "KeyA", .Shift = true});
  click.URL = "http://localhost:8080/";
  log.LogInteraction(click);

  MutationEvent mutation;
  mutation.ID = "metric-3";
  mutation.Timestamp = kT0;
  mutation.MutationType = "attributes";
  // Classes and attributes are left unset here, and their keys must then be missing from the
  // target, unlike in the click above.
  mutation.Target = {.Selector = "div", .Tag = "div"};
  mutation.Removed = {{.Tag = "span", .HTML = "<span></span>"}};
  mutation.Attribute = std::make_shared<AttributeChange>(AttributeChange{.Name = "class", .NewValue = "on"});
  log.LogMutation(mutation);

  ElementCapture element;
  element.ID = "cap-1";
  element.Timestamp = kT0;
  element.Summary = "button";
  // Coordinates are floating point, so the whole numbers 2 and 4 are expected as 2.0 and 4.0.
  element.Rect = {.X = 1.5, .Y = 2, .Width = 10.25, .Height = 4};
  log.LogElementCapture(element);

  // Most fields are left unset on purpose: a sketch writes them anyway, as null or empty texts,
  // where other kinds omit some of theirs.
  log.LogSketch({.ID = "metric-5", .Timestamp = kT0, .ElementCount = 2});
  log.LogResponse({.ID = "resp", .Timestamp = kT0, .ExecID = "exec-1", .Duration = 1s});

  // One text per entry, in the order logged. Adjacent literals join into one string, so the comma
  // between entries comes only after the closing braces.
  const char* want[] = {
      R"({"type":"http","http":{"id":"req-1","timestamp":"2024-05-01T12:00:01.5Z","method":"GET","url":"/api?q=1",)"
      R"("request_headers":{"Accept":"text/html"},"status_code":200,"response_headers":{},"duration":2000000}})",
      R"({"type":"interaction","interaction":{"id":"metric-2","timestamp":"2024-05-01T12:00:00Z",)"
      R"("event_type":"keydown","target":{"selector":"#q","tag":"input","classes":["big"],)"
      R"("attributes":{"name":"q"}},"key":{"key":"a","code":"KeyA","shift":true},"url":"http://localhost:8080/"}})",
      R"({"type":"mutation","mutation":{"id":"metric-3","timestamp":"2024-05-01T12:00:00Z",)"
      R"("mutation_type":"attributes","target":{"selector":"div","tag":"div"},)"
      R"("removed":[{"tag":"span","html":"<span></span>"}],"attribute":{"name":"class","new_value":"on"},"url":""}})",
      R"({"type":"element_capture","element_capture":{"id":"cap-1","timestamp":"2024-05-01T12:00:00Z","url":"",)"
      R"("summary":"button","selector":"","tag":"","rect":{"x":1.5,"y":2.0,"width":10.25,"height":4.0}}})",
      R"({"type":"sketch","sketch":{"id":"metric-5","timestamp":"2024-05-01T12:00:00Z","url":"","description":"",)"
      R"("sketch":null,"image_data":"","file_path":"","element_count":2}})",
      R"({"type":"response","response":{"id":"resp","timestamp":"2024-05-01T12:00:00Z","exec_id":"exec-1",)"
      R"("success":false,"duration":1000000000}})",
  };
  auto entries = log.Query({});
  // Stops the test on a mismatch, since the loop indexes the expected texts by entry.
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Type);
    std::string text = EncodeJSON(entries[i]);
    EXPECT_EQ(text, want[i]);
    auto back = DecodeJSON<LogEntry>(text);
    ASSERT_TRUE(back) << back.error().Message();
    // Encoding the decoded entry again compares the round trip as text, so a written field that
    // decoding loses would show here.
    EXPECT_EQ(EncodeJSON(*back), text);
  }
}

// A filter travels as JSON: empty conditions are left out, times are
// RFC 3339, and a malformed time is refused.
TEST(LogFilterJSON, EncodesAndDecodes) {
  ::setenv("TZ", "UTC", 1);
  // Set here as well, because tests can be run alone or in another order.
  tzset();
  EXPECT_EQ(EncodeJSON(LogFilter{}), "{}");
  auto f =
      DecodeJSON<LogFilter>(R"({"types":["http"],"status_codes":[502],"since":"2024-05-01T14:00:00+02:00","limit":5,)"
                            R"("interaction_types":["click"]})");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_THAT(f->Types, ElementsAre("http"));
  EXPECT_THAT(f->StatusCodes, ElementsAre(502));
  ASSERT_TRUE(f->Since);
  // 14:00 at an offset of two hours is 12:00 UTC, the base time. Encoding the filter again below
  // gives the UTC form and not the offset that was read.
  EXPECT_EQ(*f->Since, kT0);
  EXPECT_FALSE(f->Until);
  EXPECT_EQ(f->Limit, 5);
  EXPECT_EQ(EncodeJSON(*f), R"({"types":["http"],"status_codes":[502],"since":"2024-05-01T12:00:00Z","limit":5,)"
                            R"("interaction_types":["click"]})");
  auto bad = DecodeJSON<LogFilter>(R"({"until":"soon"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(parsing time "soon" as "2006-01-02T15:04:05Z07:00": cannot parse "soon" as "2006")");
}

// Many writers and readers at once: no entry is lost from the count, no
// reader sees a torn or empty slot, and clearing in between is safe.
TEST(TrafficLogger, ConcurrentLoggingAndQuerying) {
  // Six writers make 12000 entries for 256 slots, so the log wraps more than 46 times and readers
  // keep meeting slots that are being replaced.
  constexpr int kWriters = 6, kPerWriter = 2000, kCapacity = 256;
  TrafficLogger log(kCapacity);
  std::atomic<bool> done{false};
  // The threads count problems here and the main thread asserts once after joining them.
  std::atomic<int> badReads{0};
  auto reader = [&] {
    for (int round = 0; !done.load(); ++round) {
      // Alternates a plain query with a filtered one. The click condition does not exclude HTTP
      // entries, so both kinds are valid results in either round.
      auto entries = round % 2 ? log.Query({}) : log.Query({.InteractionTypes = {"click"}});
      if (entries.size() > static_cast<size_t>(kCapacity)) ++badReads;
      for (const auto& e : entries) {
        // A slot changes kind as it is reused. An http entry that still carried an interaction
        // would be a mix of two writes.
        bool whole = (e.Type == "http" && e.HTTP && !e.Interaction) || (e.Type == "interaction" && e.Interaction);
        if (!whole) ++badReads;
      }
      auto s = log.Stats();
      // The counters must agree with one another at any moment, even while entries are being added
      // or the log is being cleared.
      if (s.AvailableEntries > kCapacity || s.Dropped < 0) ++badReads;
    }
  };
  auto writer = [&](int w) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
      if (i % 2 == 0) {
        log.LogHTTP(httpEntry(id));
      } else {
        InteractionEvent e;
        e.ID = id;
        e.EventType = "click";
        log.LogInteraction(std::move(e));
      }
    }
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  // The total is exact only once the writers have ended. The readers go on running, but they do
  // not change the log.
  for (auto& t : writers) t.join();
  EXPECT_EQ(log.Stats().TotalEntries, kWriters * kPerWriter);
  EXPECT_EQ(log.Query({}).size(), static_cast<size_t>(kCapacity));

  // Clearing while writers run: the log stays consistent.
  writers.clear();
  // The joined threads were removed first, so the join loop below meets only the new ones; joining
  // a thread twice throws.
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (int i = 0; i < 50; ++i) log.Clear();
  for (auto& t : writers) t.join();
  // Must come before the readers are joined, since they loop until they see it.
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(badReads.load(), 0);
  // Only an upper bound holds here, because what is left depends on when the last Clear fell among
  // the writes.
  EXPECT_LE(log.Query({}).size(), static_cast<size_t>(kCapacity));
}

}  // namespace
}  // namespace zelk::proxy
