// The proxy, traffic-log, page-session and overlay commands over the
// daemon's real socket, with real proxies in front of a small HTTP target
// and, where a page must answer, a WebSocket client standing in for it:
// replies and their keys, the forms of log entries and page sessions, the
// error texts, and the end of a page wait when the daemon stops.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/base/unix_socket.h"
#include "internal/daemon/client.h"
#include "internal/daemon/server.h"
#include "internal/proxy/proxy_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using proxy::testing::Target;
using testing::TempDir;
using testing::WireClient;
using ::testing::StartsWith;

// Callers pass ordered replies, which convert to a plain json here. Returning a std::set makes a
// comparison independent of key order yet exact: a key too many fails as surely as a missing one.
std::set<std::string> keysOf(const json& j) {
  std::set<std::string> keys;
  for (auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// Goes through the protocol's own formatter, so arguments and data are encoded as a real client
// would encode them. The tests use it where a command carries data; short commands without data
// are written out by hand with their closing ";;".
std::string command(std::string verb, std::string subVerb, std::vector<std::string> args, std::string data = "") {
  protocol::Command cmd;
  cmd.Verb = std::move(verb);
  cmd.SubVerb = std::move(subVerb);
  cmd.Args = std::move(args);
  cmd.Data = std::move(data);
  return protocol::FormatCommand(cmd);
}

// Casts to nanoseconds before formatting, since the formatter takes that precision and the system
// clock's own may be coarser. Expected texts and time filters both come from here, so they agree
// with the daemon's text digit for digit.
std::string tsText(proxy::Time t) { return FormatRFC3339Nano(std::chrono::time_point_cast<Nanos>(t)); }

int portOf(const std::string& listenAddr) { return std::stoi(listenAddr.substr(listenAddr.rfind(':') + 1)); }

// A page's end of a proxy's metrics channel.
class Page {
 public:
  // The body relies on the member order: ioc_ is declared before ws_, which is built from it. A
  // failed TCP connect throws from here, while a refused WebSocket handshake is kept in error_ for
  // the test to look at.
  explicit Page(int port) : ws_(ioc_) {
    asio::ip::tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("localhost:" + std::to_string(port), std::string(proxy::kMetricsPath), error_);
  }
  // Speaks for the client's side of the handshake. The proxy may not have counted the page yet,
  // which is why tests that need it counted also poll a broadcast.
  bool Connected() const { return !error_; }
  // Blocks until one whole message is in and has no time limit of its own. Each call must
  // therefore match one message the proxy is known to send; a call too many would hang the test,
  // and one too few would leave a stale message for the next check.
  json Receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The buffer points into the temporary string from dump(), which lives until the end of this
  // statement. That is enough because write is synchronous; an asynchronous write would need the
  // text kept alive elsewhere.
  void Send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // Answers an execute message as the page script does.
  void Answer(const json& execute, const std::string& result, const std::string& error, int durationMs) {
    // The id of the execute message goes back as exec_id, which ties the answer to the waiting
    // command. The duration is sent as a plain number of milliseconds.
    Send({{"type", "execution"},
          {"data", {{"exec_id", execute["id"]}, {"result", result}, {"error", error}, {"duration", durationMs}}},
          {"url", "http://localhost/"},
          {"session_id", "sess-1"}});
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  boost::system::error_code error_;
};

// The common base for each daemon in these tests. A test that needs other settings changes its
// copy and passes that to startDaemon after ending the fixture's daemon.
DaemonConfig testConfig(const std::string& socket) {
  DaemonConfig cfg;
  cfg.SocketPath = socket;
  cfg.MaxClients = 100;
  cfg.WriteTimeout = 30s;
  // Answers that must come back are not raced against a short limit; the
  // limit's own test sets one.
  cfg.ExecTimeout = 60s;
  return cfg;
}

class ProxyHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log output goes to descriptor -1 while a test runs and back to descriptor 2, standard error,
    // in TearDown.
    SetLogFd(-1);
    startDaemon(testConfig(socket));
  }
  void TearDown() override {
    // The daemon goes before logging is restored, so whatever it logs while shutting down does not
    // land in the test output.
    daemon.reset();
    SetLogFd(2);
  }

  // Also used in mid-test for a restart. The old daemon must be reset first: the assignment below
  // would build the new one while the old still holds the same socket path. The ASSERTs here leave
  // this helper, not the calling test.
  void startDaemon(DaemonConfig cfg) {
    daemon = New(std::move(cfg));
    auto r = daemon->Start();
    ASSERT_TRUE(r) << r.error().Message();
    // Dialled after Start has succeeded, because the socket has to be listening by then. The new
    // client replaces the previous one, whose connection belonged to the earlier daemon.
    auto c = WireClient::Dial(socket);
    ASSERT_TRUE(c) << c.error().Message();
    wire = std::make_unique<WireClient>(std::move(*c));
  }
  // One command whose reply must be JSON; objects keep the daemon's order.
  ojson call(std::string_view raw) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed exchange
    // yields a null value, and text that is not JSON yields a discarded value instead of an
    // exception, so the caller's own checks fail and report it.
    auto r = wire->Call(raw);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Type, "JSON") << r->Code << " " << r->Message;
    return ojson::parse(r->Data, nullptr, false);
  }
  // Starts a proxy in front of the target on a port the system chooses.
  ojson start(const std::string& id, std::vector<std::string> extra = {}, std::string data = "") {
    // The port is the text "0", and extra words follow it. start("sized", {"5"}) thus sends the
    // id, the target URL, 0 and 5, which puts the log size in fourth place.
    std::vector<std::string> args{id, target.URL(), "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return call(command("PROXY", "START", args, std::move(data)));
  }
  // Gives the test direct access to the live object behind an id. An unknown id is recorded as a
  // failure and gives null. Tests that keep a raw Logger or PageTracker pointer from the result
  // depend on the daemon still holding the proxy.
  std::shared_ptr<proxy::ProxyServer> proxyOf(const std::string& id) {
    auto p = daemon->ProxyManager().Get(id);
    EXPECT_TRUE(p) << id;
    return p ? *p : nullptr;
  }

  // Declaration order matters: socket takes its path from dir, so dir must exist first.
  // Destruction runs backwards, so the client and the daemon are gone before the target they talk
  // to and the directory that holds the socket.
  TempDir dir;
  std::string socket = dir.file("d.sock");
  // Answers any request with 200 and "ok", so what the tests see differ comes from the proxy and
  // not from its target.
  Target target{[](const proxy::testing::SeenRequest&) { return Target::Response(200, "text/plain", "ok"); }};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WireClient> wire;
};

// Every refusal is one ERR with its code and text, and the connection
// answers the next command.
TEST_F(ProxyHandlersTest, ErrorReplies) {
  // A real proxy is needed so that commands naming "web" get past the lookup and fail at a later
  // check. "ghost" is never started and fails at the lookup itself.
  start("web");
  struct Case {
    std::string raw;
    std::string code;
    std::string message;
    bool prefix = false;  // message is only the start of the text
  };
  const std::string url = target.URL();
  // The cases for a command walk through its checks. For EXEC these are no id, an unknown id with
  // code, a known id without code, and finally a correct command that finds no page. The port
  // 99999999999 does not fit in 32 bits and is refused with the same text as "abc".
  const Case cases[] = {
      {"PROXY START web " + url + ";;", "invalid_args", "PROXY START requires: <id> <target_url> <port>"},
      {"PROXY START api " + url + " abc;;", "invalid_args", "invalid port"},
      {"PROXY START api " + url + " 99999999999;;", "invalid_args", "invalid port"},
      {"PROXY START web " + url + " 0;;", "already_exists", "web"},
      {"PROXY START bad http://[::1 0;;", "internal", "invalid target URL: ", true},
      {"PROXY STOP;;", "invalid_args", "PROXY STOP requires id"},
      {"PROXY STOP ghost;;", "not_found", "ghost"},
      {"PROXY STATUS;;", "invalid_args", "PROXY STATUS requires id"},
      {"PROXY STATUS ghost;;", "not_found", "ghost"},
      {command("PROXY", "LIST", {}, "{"), "invalid_args", "invalid filter JSON: ", true},
      {"PROXY EXEC;;", "invalid_args", "PROXY EXEC requires id"},
      {command("PROXY", "EXEC", {"ghost"}, "1+1"), "not_found", "ghost"},
      {"PROXY EXEC web;;", "invalid_args", "PROXY EXEC requires code"},
      {command("PROXY", "EXEC", {"web"}, "1+1"), "internal", "no connected clients"},
      {"PROXY TOAST;;", "invalid_args", "PROXY TOAST requires id"},
      {command("PROXY", "TOAST", {"ghost"}, R"({"message":"hi"})"), "not_found", "ghost"},
      {"PROXY TOAST web;;", "invalid_args", "PROXY TOAST requires toast config"},
      {command("PROXY", "TOAST", {"web"}, "{nope"), "invalid_args", "invalid toast config: ", true},
      {command("PROXY", "TOAST", {"web"}, R"({"message":7})"), "invalid_args",
       "invalid toast config: json: cannot unmarshal number into field message of type string"},
      {command("PROXY", "TOAST", {"web"}, R"({"type":"notice","message":"hi"})"), "invalid_args",
       "invalid toast type: notice"},
      {command("PROXY", "TOAST", {"web"}, R"({"type":"Info","message":"hi"})"), "invalid_args",
       "invalid toast type: Info"},
      {command("PROXY", "TOAST", {"web"}, R"({"type":"success"})"), "invalid_args", "toast message required"},
      // No type means an info toast, which reaches no page here.
      {command("PROXY", "TOAST", {"web"}, R"({"message":"hi"})"), "internal", "no connected clients"},
      {"PROXYLOG QUERY;;", "invalid_args", "PROXYLOG QUERY requires proxy_id"},
      {"PROXYLOG QUERY ghost;;", "not_found", "ghost"},
      {command("PROXYLOG", "QUERY", {"web"}, "[1"), "invalid_args", "invalid filter JSON: ", true},
      {command("PROXYLOG", "QUERY", {"web"}, R"({"since":"yesterday"})"), "invalid_args",
       "invalid since: " + ParseTimeOrDuration("yesterday").error().Message()},
      // A duration names no point in time for the upper bound.
      {command("PROXYLOG", "QUERY", {"web"}, R"({"until":"5m"})"), "invalid_args",
       "invalid until: parsing time \"5m\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"5m\" as \"2006\""},
      {"PROXYLOG CLEAR;;", "invalid_args", "PROXYLOG CLEAR requires proxy_id"},
      {"PROXYLOG CLEAR ghost;;", "not_found", "ghost"},
      {"PROXYLOG STATS;;", "invalid_args", "PROXYLOG STATS requires proxy_id"},
      {"PROXYLOG STATS ghost;;", "not_found", "ghost"},
      {"CURRENTPAGE LIST;;", "invalid_args", "CURRENTPAGE LIST requires proxy_id"},
      {"CURRENTPAGE LIST ghost;;", "not_found", "ghost"},
      {"CURRENTPAGE GET web;;", "invalid_args", "CURRENTPAGE GET requires proxy_id and session_id"},
      {"CURRENTPAGE GET ghost page-1;;", "not_found", "ghost"},
      {"CURRENTPAGE GET web page-9;;", "not_found", "page-9"},
      {"CURRENTPAGE CLEAR;;", "invalid_args", "CURRENTPAGE CLEAR requires proxy_id"},
      {"CURRENTPAGE CLEAR ghost;;", "not_found", "ghost"},
      {"OVERLAY SET;;", "invalid_args", "OVERLAY SET requires socket path"},
      {"OVERLAY SET relative/path;;", "invalid_args",
       R"(endpoint must be a Unix socket path (starting with /) or Windows named pipe (starting with \\.\pipe\))"},
      {R"(OVERLAY SET \\.\pipe;;)", "invalid_args",
       R"(endpoint must be a Unix socket path (starting with /) or Windows named pipe (starting with \\.\pipe\))"},
      {"OVERLAY ACTIVITY;;", "invalid_args", "OVERLAY ACTIVITY requires: true|false [proxy_ids...]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto r = wire->Call(tc.raw);
    // One connection serves the whole table, so a lost connection ends the test here instead of
    // failing each remaining case.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, "ERR");
    EXPECT_EQ(r->Code, tc.code);
    if (tc.prefix) {
      EXPECT_THAT(r->Message, StartsWith(tc.message));
      // A prefix alone would also match a message that stops after the colon. The size check
      // demands that some detail follows, without fixing its wording.
      EXPECT_GT(r->Message.size(), tc.message.size());
    } else {
      EXPECT_EQ(r->Message, tc.message);
    }
  }
  EXPECT_EQ(wire->Call("PING;;")->Type, "PONG");
  // None of the refused starts left a proxy behind.
  EXPECT_EQ(daemon->ProxyManager().List().size(), 1u);
}

// START answers with the real listen address; STATUS, LIST and INFO report
// the proxy; STOP ends it.
TEST_F(ProxyHandlersTest, StartStatusListStop) {
  auto started = start("web");
  EXPECT_EQ(keysOf(started), (std::set<std::string>{"id", "listen_addr", "target_url"}));
  EXPECT_EQ(started["id"], "web");
  EXPECT_EQ(started["target_url"], target.URL());
  std::string addr = started["listen_addr"];
  ASSERT_TRUE(RE2::FullMatch(addr, R"(127\.0\.0\.1:\d+)")) << addr;
  int port = portOf(addr);
  // The command asked for port 0, so a reply that merely echoed the request would show up here.
  // The requests below also need the port that was really bound.
  EXPECT_NE(port, 0);

  EXPECT_EQ(proxy::testing::Fetch(port, "GET", "/hello").status, 200);
  auto p = proxyOf("web");
  // The client can have its response before the log entry is written. Waiting for the entry keeps
  // the exact counts in the STATUS reply below from depending on timing.
  ASSERT_TRUE(testing::WaitUntil([&] { return p->Logger()->Stats().TotalEntries == 1; }));
  auto status = call("PROXY STATUS web;;");
  EXPECT_EQ(keysOf(status), (std::set<std::string>{"id", "listen_addr", "log_stats", "running", "target_url",
                                                   "total_requests", "uptime"}));
  EXPECT_EQ(status["listen_addr"], addr);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["total_requests"], 1);
  // Uptime has two forms, whole milliseconds such as "250ms" or seconds with one decimal such as
  // "1.5s". Accepting either keeps a slow run from failing.
  EXPECT_TRUE(RE2::FullMatch(status["uptime"].get<std::string>(), R"(\d+ms|\d+\.\ds)")) << status["uptime"];
  EXPECT_EQ(status["log_stats"].dump(), R"({"available_entries":1,"dropped":0,"max_size":1000,"total_entries":1})");

  auto list = call("PROXY LIST;;");
  EXPECT_EQ(keysOf(list), (std::set<std::string>{"count", "directory", "filtered_by_directory", "global", "proxies",
                                                 "total_in_daemon"}));
  EXPECT_EQ(list["count"], 1);
  // No filter was sent, so "." is the directory LIST falls back to. It finds this proxy because a
  // start without a path is filed under "." as well.
  EXPECT_EQ(list["directory"], ".");
  ASSERT_EQ(list["proxies"].size(), 1u);
  auto entry = list["proxies"][0];
  EXPECT_EQ(keysOf(entry), (std::set<std::string>{"id", "listen_addr", "path", "running", "target_url",
                                                  "total_requests", "uptime"}));
  EXPECT_EQ(entry["path"], ".");
  EXPECT_EQ(entry["listen_addr"], addr);

  // The two counters part after the stop below: Active falls from 1 to 0, while TotalStarted
  // counts starts and stays at 1.
  auto info = daemon->Info();
  EXPECT_EQ(info.ProxyInfo.Active, 1);
  EXPECT_EQ(info.ProxyInfo.TotalStarted, 1);

  auto stopped = wire->Call("PROXY STOP web;;");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Type, "OK");
  EXPECT_EQ(stopped->Message, "stopped");
  EXPECT_EQ(wire->Call("PROXY STATUS web;;")->Code, "not_found");
  // Status 0 is what Fetch gives when no HTTP answer comes back. The same request got 200 before
  // the stop, so the listener is really gone and not just unlisted.
  EXPECT_EQ(proxy::testing::Fetch(port, "GET", "/hello").status, 0);
  info = daemon->Info();
  EXPECT_EQ(info.ProxyInfo.Active, 0);
  EXPECT_EQ(info.ProxyInfo.TotalStarted, 1);
  auto empty = call("PROXY LIST;;");
  // With nothing to list the reply must still hold an empty array, not null and not a missing key.
  EXPECT_EQ(empty["proxies"], ojson::array());
}

// The project path comes from the data's "path" and the log size from the
// fourth word; anything unusable falls back to "." and the proxy's default.
TEST_F(ProxyHandlersTest, StartPathAndLogSize) {
  struct Case {
    std::string id;
    std::vector<std::string> extra;
    std::string data;
    std::string path;
    int maxSize;
  };
  // None of the unusable inputs is refused: start goes through call, which expects a JSON reply
  // for each row. The last two hold valid JSON of the wrong shape, a number as path and an array
  // in place of the object.
  const Case cases[] = {
      {"plain", {}, "", ".", 1000},
      {"sized", {"5"}, R"({"path":"/srv/app"})", "/srv/app", 5},
      {"wordy", {"abc"}, "not json", ".", 1000},  // a size of 0: the proxy's default
      {"blank", {}, R"({"path":""})", ".", 1000},
      {"typed", {}, R"({"path":7})", ".", 1000},
      {"listy", {}, R"(["/srv/app"])", ".", 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    // The six proxies stay up after this loop. The listings further down work on them, and the
    // expected total_in_daemon of 6 is their number.
    start(tc.id, tc.extra, tc.data);
    EXPECT_EQ(proxyOf(tc.id)->Path(), tc.path);
    auto stats = call("PROXYLOG STATS " + tc.id + ";;");
    EXPECT_EQ(stats["max_size"], tc.maxSize);
  }

  // PROXY LIST compares paths byte for byte with the directory asked for.
  struct ListCase {
    std::string filter;
    std::vector<std::string> ids;
  };
  // The ids are expected in alphabetical order although the proxies were started in another. An
  // empty filter means the directory ".", which leaves out "sized", and a trailing slash is enough
  // to match nothing.
  const ListCase lists[] = {
      {"", {"blank", "listy", "plain", "typed", "wordy"}},
      {R"({"directory":"/srv/app"})", {"sized"}},
      {R"({"directory":"/srv/app/"})", {}},
      {R"({"global":true})", {"blank", "listy", "plain", "sized", "typed", "wordy"}},
  };
  for (const auto& tc : lists) {
    SCOPED_TRACE(tc.filter);
    auto r = call(command("PROXY", "LIST", {}, tc.filter));
    std::vector<std::string> ids;
    for (const auto& e : r["proxies"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, tc.ids);
    // count follows the filter while total_in_daemon does not. For "/srv/app" they are 1 and 6.
    EXPECT_EQ(r["count"], tc.ids.size());
    EXPECT_EQ(r["total_in_daemon"], 6);
    // Holds for the empty filter too, since falling back to "." is itself a directory filter.
    // Asking for the global list is what turns it off.
    EXPECT_EQ(r["filtered_by_directory"], tc.filter != R"({"global":true})");
  }
}

// Each kind of log entry has its own "data" keys, in sorted order, with the
// nested records keeping their field order and omissions; captures and
// entries without their record carry only the type.
TEST_F(ProxyHandlersTest, LogEntryForms) {
  start("web");
  auto* log = proxyOf("web")->Logger();
  // A time a minute in the past, shared by the records. A reply that gave the moment of logging in
  // place of the record's own time would not match.
  const proxy::Time ts = std::chrono::system_clock::now() - 1min;
  struct Case {
    std::function<void()> log;
    std::string want;  // @TS@ stands for the record's time
  };
  // Each row pairs one logging step with the exact text of its entry. The steps run later in table
  // order, and the query returns entries in the order they were logged, so row i is compared with
  // entry i.
  const Case cases[] = {
      {[&] {
         // 1999999ns is just under 2 ms and is reported as 1, so durations are cut and not
         // rounded. The request body is logged but has no key in the entry.
         log->LogHTTP({.ID = "req-1", .Timestamp = ts, .Method = "POST", .URL = "/api/items?x=1",
                       .RequestBody = "{}", .StatusCode = 201, .Duration = 1999999ns});
       },
       R"({"data":{"duration_ms":1,"id":"req-1","method":"POST","status_code":201,"url":"/api/items?x=1"},"timestamp":"@TS@","type":"http"})"},
      {[&] {
         // The Error text "TypeError" is given here and does not appear in the entry; message and
         // stack do.
         log->LogError({.ID = "metric-1", .Timestamp = ts, .Message = "boom", .Source = "app.js", .LineNo = 12,
                        .ColNo = 7, .Error = "TypeError", .Stack = "at f", .URL = "u"});
       },
       R"({"data":{"colno":7,"id":"metric-1","lineno":12,"message":"boom","source":"app.js","stack":"at f","url":"u"},"timestamp":"@TS@","type":"error"})"},
      // Bytes that are not UTF-8 are replaced, not a failed reply.
      {[&] {
         // The byte 0xFF cannot occur in UTF-8 and comes back as the three bytes EF BF BD, the
         // replacement character U+FFFD. The expected text is an ordinary literal because a raw
         // one would not turn those escapes into bytes. The record's Data is left out of the
         // entry.
         log->LogCustom(
             {.ID = "metric-2", .Timestamp = ts, .Level = "warn", .Message = "bad\xff", .Data = {{"k", 1}}, .URL = "u"});
       },
       "{\"data\":{\"id\":\"metric-2\",\"level\":\"warn\",\"message\":\"bad\xEF\xBF\xBD\",\"url\":\"u\"},"
       "\"timestamp\":\"@TS@\",\"type\":\"custom\"}"},
      {[&] {
         // Description, the sketch itself and the image data are set so that their absence from
         // the entry is checked. The entry names the saved file instead.
         log->LogSketch({.ID = "metric-3", .Timestamp = ts, .URL = "u", .Description = "d", .Sketch = {{"a", 1}},
                         .ImageData = "data:x", .FilePath = "/tmp/sk.png", .ElementCount = 4});
       },
       R"({"data":{"element_count":4,"file_path":"/tmp/sk.png","id":"metric-3","url":"u"},"timestamp":"@TS@","type":"sketch"})"},
      {[&] {
         // The nested added record shows tag before html, its own field order and not the
         // alphabet. There is no old value and nothing was removed, so neither has a key.
         log->LogMutation({.ID = "metric-4", .Timestamp = ts, .MutationType = "childList",
                           .Target = {.Selector = "#list", .Tag = "ul"},
                           .Added = {{.Tag = "li", .HTML = "<li>a</li>"}},
                           .Attribute = std::make_shared<const proxy::AttributeChange>(
                               proxy::AttributeChange{.Name = "class", .NewValue = "open"}),
                           .URL = "u"});
       },
       R"({"data":{"added":[{"tag":"li","html":"<li>a</li>"}],"attribute":{"name":"class","new_value":"open"},"id":"metric-4","mutation_type":"childList","target":{"selector":"#list","tag":"ul"},"url":"u"},"timestamp":"@TS@","type":"mutation"})"},
      {[&] {
         // Success is not set and defaults to false. The empty result is still written, unlike the
         // empty fields of nested records, which are dropped.
         log->LogResponse({.ID = "resp-1", .Timestamp = ts, .ExecID = "exec-1", .Error = "nope", .Duration = 3ms});
       },
       R"({"data":{"duration_ms":3,"error":"nope","exec_id":"exec-1","id":"resp-1","result":"","success":false},"timestamp":"@TS@","type":"response"})"},
      {[&] {
         // 2500us becomes 2, cut to whole milliseconds. The empty error is written out here as
         // well.
         log->LogExecution(
             {.ID = "metric-5", .Timestamp = ts, .Code = "exec-9", .Result = "42", .Duration = 2500us, .URL = "u"});
       },
       R"({"data":{"code":"exec-9","duration_ms":2,"error":"","id":"metric-5","result":"42","url":"u"},"timestamp":"@TS@","type":"execution"})"},
      {[&] {
         log->LogScreenshot({.ID = "metric-6", .Timestamp = ts, .Name = "shot", .FilePath = "/tmp/a.png", .URL = "u",
                             .Width = 10, .Height = 20, .Format = "png", .Selector = "body"});
       },
       R"({"data":{"file_path":"/tmp/a.png","format":"png","height":20,"id":"metric-6","name":"shot","selector":"body","url":"u","width":10},"timestamp":"@TS@","type":"screenshot"})"},
      {[&] {
         // The four position numbers are client x and y, then page x and y. Of the modifier keys
         // just ctrl is set, and the ones that are false leave no key behind. The record's Data is
         // not part of the entry.
         log->LogInteraction(
             {.ID = "metric-7", .Timestamp = ts, .EventType = "keydown",
              .Target = {.Selector = "#q", .Tag = "input", .ID = "q", .Classes = {"big"}, .Attributes = {{"type", "text"}}},
              .Position = std::make_shared<const proxy::InteractionPosition>(proxy::InteractionPosition{1, 2, 3, 4}),
              .Key = std::make_shared<const proxy::KeyboardInfo>(
                  proxy::KeyboardInfo{.Key = "Enter", .Code = "Enter", .Ctrl = true}),
              .Value = "hello", .URL = "u", .Data = {{"x", 1}}});
       },
       R"({"data":{"event_type":"keydown","id":"metric-7","key":{"key":"Enter","code":"Enter","ctrl":true},"position":{"client_x":1,"client_y":2,"page_x":3,"page_y":4},"target":{"selector":"#q","tag":"input","id":"q","classes":["big"],"attributes":{"type":"text"}},"url":"u","value":"hello"},"timestamp":"@TS@","type":"interaction"})"},
      {[&] {
         // Without a position, key or value those keys are missing altogether; they do not appear
         // as null or as an empty string.
         log->LogInteraction({.ID = "metric-8", .Timestamp = ts, .EventType = "click",
                              .Target = {.Selector = "button", .Tag = "button"}, .URL = "u"});
       },
       R"({"data":{"event_type":"click","id":"metric-8","target":{"selector":"button","tag":"button"},"url":"u"},"timestamp":"@TS@","type":"interaction"})"},
      {[&] {
         // load_time_ms is taken from LoadEventEnd. FirstPaint is set to show that it does not
         // appear in the entry.
         log->LogPerformance({.ID = "metric-9", .Timestamp = ts, .URL = "u", .LoadEventEnd = 1234, .FirstPaint = 50});
       },
       R"({"data":{"id":"metric-9","load_time_ms":1234,"url":"u"},"timestamp":"@TS@","type":"performance"})"},
      {[&] {
         log->LogPanelMessage({.ID = "metric-10", .Timestamp = ts, .Message = "fix this",
                               .Attachments = {{.Type = "element", .Selector = "#hero", .Tag = "div"}}, .URL = "u"});
       },
       R"({"data":{"attachments":[{"type":"element","selector":"#hero","tag":"div"}],"id":"metric-10","message":"fix this","url":"u"},"timestamp":"@TS@","type":"panel_message"})"},
      {[&] { log->LogPanelMessage({.ID = "metric-11", .Timestamp = ts, .Message = "hi", .URL = "u"}); },
       R"({"data":{"id":"metric-11","message":"hi","url":"u"},"timestamp":"@TS@","type":"panel_message"})"},
      // Captures carry what a panel message's ids point at; a sketch's image
      // is given by its file, not its bytes.
      {[&] {
         // The rectangle holds floating-point numbers, so a whole value is written as 2.0. The
         // area of a screenshot capture holds integers and is written without a decimal point.
         log->LogElementCapture({.ID = "cap-1", .Timestamp = ts, .URL = "u", .Summary = "s", .Selector = "#x",
                                 .Tag = "div", .ElementID = "x", .Classes = "a b", .Text = "Hi",
                                 .Rect = {1.5, 2, 30, 40}});
       },
       R"({"data":{"classes":"a b","element_id":"x","id":"cap-1","rect":{"x":1.5,"y":2.0,"width":30.0,"height":40.0},"selector":"#x","summary":"s","tag":"div","text":"Hi","url":"u"},"timestamp":"@TS@","type":"element_capture"})"},
      {[&] {
         log->LogScreenshotCapture({.ID = "cap-2", .Timestamp = ts, .URL = "u", .Summary = "s",
                                    .Area = {10, 20, 300, 200}});
       },
       R"({"data":{"area":{"x":10,"y":20,"width":300,"height":200},"id":"cap-2","summary":"s","url":"u"},"timestamp":"@TS@","type":"screenshot_capture"})"},
      {[&] {
         log->LogSketchCapture({.ID = "cap-3", .Timestamp = ts, .URL = "u", .Summary = "s", .ElementCount = 2,
                                .Sketch = {{"version", 1}}, .ImageData = "data:image/png;base64,AAAA",
                                .FilePath = "/tmp/web-sketch-cap-3.png"});
       },
       R"({"data":{"element_count":2,"file_path":"/tmp/web-sketch-cap-3.png","id":"cap-3","sketch":{"version":1},"summary":"s","url":"u"},"timestamp":"@TS@","type":"sketch_capture"})"},
      {[&] { log->Log(proxy::LogEntry{.Type = "http"}); }, R"({"data":{},"type":"http"})"},
  };
  for (const auto& tc : cases) tc.log();

  auto r = call("PROXYLOG QUERY web;;");
  // The loop below indexes the reply by row, so a wrong number of entries has to end the test
  // here.
  ASSERT_EQ(r["entries"].size(), std::size(cases));
  EXPECT_EQ(r["count"], std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string want = cases[i].want;
    // The last row has no placeholder: an entry without its record has no time to report, and its
    // timestamp key is missing. The 4 is the length of the placeholder.
    if (auto at = want.find("@TS@"); at != std::string::npos) want.replace(at, 4, tsText(ts));
    // Compares the serialised text, not the values, so the order of keys at each level is part of
    // the check.
    EXPECT_EQ(r["entries"][i].dump(), want);
  }
}

// A query's filter: "since" takes a duration back from now or a time,
// "until" a time; the other conditions pass through to the log.
TEST_F(ProxyHandlersTest, LogQueryFilter) {
  start("web");
  auto* log = proxyOf("web")->Logger();
  // One reading of the clock serves the records and the filters. The entries are 10 minutes and 1
  // minute old and the filters cut at 5, which leaves minutes of slack for a slow run.
  auto now = std::chrono::system_clock::now();
  log->LogHTTP({.ID = "old", .Timestamp = now - 10min, .Method = "GET", .URL = "/old", .StatusCode = 200});
  log->LogHTTP({.ID = "new-get", .Timestamp = now - 1min, .Method = "GET", .URL = "/api/a", .StatusCode = 404});
  log->LogHTTP({.ID = "new-post", .Timestamp = now - 1min, .Method = "POST", .URL = "/x", .StatusCode = 200});
  log->LogError({.ID = "err", .Timestamp = now - 1min, .Message = "boom"});

  // Returns the ids in reply order, so both the selection and the sequence are compared. It also
  // checks that count equals the number of entries really sent.
  auto ids = [&](const std::string& filter) {
    auto r = call(command("PROXYLOG", "QUERY", {"web"}, filter));
    std::vector<std::string> out;
    for (const auto& e : r["entries"]) out.push_back(e["data"]["id"]);
    EXPECT_EQ(r["count"], out.size());
    return out;
  };
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // since keeps the three newer entries and until the one older entry, whether since is a duration
  // or a time. The limit of 2 takes the earliest matches, "old" and "new-get", not the latest two.
  const Case cases[] = {
      {"", {"old", "new-get", "new-post", "err"}},
      {R"({"since":"5m"})", {"new-get", "new-post", "err"}},
      {R"({"since":")" + tsText(now - 5min) + R"("})", {"new-get", "new-post", "err"}},
      {R"({"until":")" + tsText(now - 5min) + R"("})", {"old"}},
      {R"({"types":["http"],"since":"5m"})", {"new-get", "new-post"}},
      {R"({"methods":["POST"]})", {"new-post", "err"}},  // method conditions leave other kinds alone
      {R"({"types":["http"],"url_pattern":"/api"})", {"new-get"}},
      {R"({"types":["http"],"status_codes":[200]})", {"old", "new-post"}},
      {R"({"limit":2})", {"old", "new-get"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filter);
    EXPECT_EQ(ids(tc.filter), tc.want);
  }
}

// STATS counts what was ever logged against the capacity; a query returns
// 100 entries unless asked for more; CLEAR empties the log.
TEST_F(ProxyHandlersTest, LogStatsLimitAndClear) {
  start("web");
  auto* log = proxyOf("web")->Logger();
  // The log holds 1000 entries by default, so 1500 push out the first 500. That gives 1000
  // available, 500 dropped and 1500 in total.
  for (int i = 0; i < 1500; ++i) {
    log->LogCustom({.ID = "c" + std::to_string(i), .Timestamp = std::chrono::system_clock::now(), .Message = "m"});
  }
  auto stats = call("PROXYLOG STATS web;;");
  EXPECT_EQ(stats.dump(), R"({"available_entries":1000,"dropped":500,"max_size":1000,"total_entries":1500})");
  EXPECT_EQ(call("PROXYLOG QUERY web;;")["count"], 100);
  // A limit of 0 is treated like no limit given and returns 100 entries, not none. The limit of
  // 5000 below is above what the log holds and returns all 1000.
  EXPECT_EQ(call(command("PROXYLOG", "QUERY", {"web"}, R"({"limit":0})"))["count"], 100);
  EXPECT_EQ(call(command("PROXYLOG", "QUERY", {"web"}, R"({"limit":5000})"))["count"], 1000);

  auto cleared = wire->Call("PROXYLOG CLEAR web;;");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Type, "OK");
  EXPECT_EQ(cleared->Message, "cleared");
  // Clearing sets the running total and the dropped count back to zero along with the entries. The
  // capacity stays as it was.
  EXPECT_EQ(call("PROXYLOG STATS web;;").dump(),
            R"({"available_entries":0,"dropped":0,"max_size":1000,"total_entries":0})");
  auto none = call("PROXYLOG QUERY web;;");
  EXPECT_EQ(none.dump(), R"({"count":0,"entries":[]})");
}

// A page session without and with details: every key of a nested
// dictionary is written even when empty.
TEST_F(ProxyHandlersTest, PageSessions) {
  start("web");
  auto* pages = proxyOf("web")->PageTracker();
  const proxy::Time ts = std::chrono::system_clock::now() - 1s;
  // The HTML document comes first because it opens the page session that the later calls add to.
  // The cookie value sess-1 is what appears below as browser_session.
  pages->TrackHTTPRequest({.ID = "req-1", .Timestamp = ts, .Method = "GET", .URL = "/dashboard",
                           .RequestHeaders = {{"Accept", "text/html"}, {"Cookie", "__korvane_sid=sess-1"}},
                           .StatusCode = 200, .ResponseHeaders = {{"Content-Type", "text/html"}}});
  // A script is not a document, so it is filed as a resource of the page already open.
  // resource_count is therefore 1, with the document itself not counted.
  pages->TrackHTTPRequest({.ID = "req-2", .Timestamp = ts, .Method = "GET", .URL = "/static/app.js",
                           .StatusCode = 200, .ResponseHeaders = {{"Content-Type", "text/javascript"}}});
  // From here on the records carry the URL "u", which is not the page's, together with the browser
  // session sess-1. They are still expected on page-1.
  pages->TrackError({.ID = "metric-1", .Timestamp = ts, .Message = "boom", .LineNo = 3, .URL = "u"}, "sess-1");
  pages->TrackPerformance({.ID = "metric-2", .Timestamp = ts, .URL = "u", .LoadEventEnd = 850}, "sess-1");
  pages->TrackInteraction(
      "sess-1", {.ID = "metric-3", .Timestamp = ts, .EventType = "keydown", .Target = {.Selector = "#q", .Tag = "input"},
                 .Key = std::make_shared<const proxy::KeyboardInfo>(proxy::KeyboardInfo{.Key = "a", .Code = "KeyA"}),
                 .URL = "u", .Data = {{"n", 1}}});
  // Just a removed node is given. The expected text further down has no added or attribute key,
  // while the blank fields inside the removed node are spelled out.
  pages->TrackMutation("sess-1", {.ID = "metric-4", .Timestamp = ts, .MutationType = "childList",
                                  .Target = {.Tag = "ul"}, .Removed = {{.Tag = "li"}}, .URL = "u"});

  auto list = call("CURRENTPAGE LIST web;;");
  EXPECT_EQ(list["count"], 1);
  ASSERT_EQ(list["sessions"].size(), 1u);
  auto brief = list["sessions"][0];
  EXPECT_EQ(keysOf(brief),
            (std::set<std::string>{"active", "browser_session", "error_count", "has_performance", "id",
                                   "interaction_count", "last_activity", "load_time_ms", "mutation_count",
                                   "page_title", "resource_count", "start_time", "url"}));
  EXPECT_EQ(brief["id"], "page-1");
  EXPECT_EQ(brief["url"], "/dashboard");
  EXPECT_EQ(brief["browser_session"], "sess-1");
  EXPECT_EQ(brief["page_title"], "");
  EXPECT_EQ(brief["active"], true);
  EXPECT_EQ(brief["resource_count"], 1);
  EXPECT_EQ(brief["error_count"], 1);
  EXPECT_EQ(brief["has_performance"], true);
  EXPECT_EQ(brief["load_time_ms"], 850);
  EXPECT_EQ(brief["interaction_count"], 1);
  EXPECT_EQ(brief["mutation_count"], 1);
  // Checks that the text parses and lies within the last minute. That is wide enough to hold both
  // for the request's own time, a second ago, and for the moment of tracking.
  auto start = ParseRFC3339(brief["start_time"].get<std::string>());
  ASSERT_TRUE(start) << brief["start_time"];
  EXPECT_LT(std::chrono::system_clock::now() - *start, 1min);

  auto full = call("CURRENTPAGE GET web page-1;;");
  // The detailed form must repeat the short form's values, so the checks above cover both.
  // last_activity is left out of the comparison.
  for (const auto& [key, value] : brief.items()) {
    if (key != "last_activity") {
      EXPECT_EQ(full[key], value) << key;
    }
  }
  EXPECT_EQ(full["resources"].dump(), R"(["/static/app.js"])");
  // Errors are listed without id, URL or time, and column 0 and the empty source and stack are
  // still written.
  EXPECT_EQ(full["errors"].dump(), R"([{"colno":0,"lineno":3,"message":"boom","source":"","stack":""}])");
  std::string when = tsText(ts);
  // Unlike the log entry for a keydown, the nested key here is in alphabetical order and lists the
  // modifiers that are false. The record's data, which the log entry leaves out, is included.
  EXPECT_EQ(full["interactions"].dump(),
            R"([{"data":{"n":1},"event_type":"keydown","id":"metric-3","key":{"alt":false,"code":"KeyA","ctrl":false,"key":"a","meta":false,"shift":false},"target":{"attributes":{},"classes":[],"id":"","selector":"#q","tag":"input","text":""},"timestamp":")" +
                when + R"(","url":"u"}])");
  EXPECT_EQ(full["mutations"].dump(),
            R"([{"id":"metric-4","mutation_type":"childList","removed":[{"html":"","id":"","selector":"","tag":"li"}],"target":{"id":"","selector":"","tag":"ul"},"timestamp":")" +
                when + R"(","url":"u"}])");

  auto cleared = wire->Call("CURRENTPAGE CLEAR web;;");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Type, "OK");
  EXPECT_EQ(cleared->Message, "cleared");
  EXPECT_EQ(call("CURRENTPAGE LIST web;;").dump(), R"({"count":0,"sessions":[]})");
  EXPECT_EQ(wire->Call("CURRENTPAGE GET web page-1;;")->Code, "not_found");
}

// The overlay endpoint reaches every proxy's notifier, those started later
// included, and clearing it disables them all.
TEST_F(ProxyHandlersTest, OverlayEndpoint) {
  EXPECT_EQ(call("OVERLAY GET;;").dump(), R"({"enabled":false,"socket_path":""})");
  start("web");
  start("api");
  // proxies_updated counts the running proxies that were given the endpoint, two here. After
  // "late" has started, the next SET reports three.
  EXPECT_EQ(call("OVERLAY SET /tmp/x.sock;;").dump(), R"({"proxies_updated":2,"socket_path":"/tmp/x.sock"})");
  for (const auto* id : {"web", "api"}) EXPECT_EQ(proxyOf(id)->OverlayNotifier()->GetEndpoint(), "/tmp/x.sock") << id;
  EXPECT_EQ(call("OVERLAY GET;;").dump(), R"({"enabled":true,"socket_path":"/tmp/x.sock"})");
  EXPECT_EQ(daemon->OverlayEndpoint(), "/tmp/x.sock");
  start("late");
  EXPECT_EQ(proxyOf("late")->OverlayNotifier()->GetEndpoint(), "/tmp/x.sock");

  // The raw literal keeps the backslashes as they go over the wire. A pipe path is accepted by its
  // form, whichever system the daemon runs on.
  auto pipe = call(R"(OVERLAY SET \\.\pipe\zelk;;)");
  EXPECT_EQ(pipe["socket_path"], R"(\\.\pipe\zelk)");
  EXPECT_EQ(pipe["proxies_updated"], 3);

  auto cleared = wire->Call("OVERLAY CLEAR;;");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Type, "OK");
  EXPECT_EQ(cleared->Message, "overlay endpoint cleared");
  for (const auto* id : {"web", "api", "late"}) EXPECT_FALSE(proxyOf(id)->OverlayNotifier()->IsEnabled()) << id;
  EXPECT_EQ(call("OVERLAY GET;;").dump(), R"({"enabled":false,"socket_path":""})");

  // An endpoint in the configuration applies from the start.
  daemon.reset();
  // The first daemon was ended just above because this one uses the same socket path. No SET is
  // sent to it, so the endpoint seen below can come from the configuration alone.
  auto cfg = testConfig(socket);
  cfg.OverlayEndpoint = "/run/overlay.sock";
  startDaemon(cfg);
  EXPECT_EQ(call("OVERLAY GET;;").dump(), R"({"enabled":true,"socket_path":"/run/overlay.sock"})");
  start("web");
  EXPECT_EQ(proxyOf("web")->OverlayNotifier()->GetEndpoint(), "/run/overlay.sock");
}

// Two wrappers register in turn: the newer one gets the page events, and
// when it leaves, by unregistering or by its socket going away unannounced,
// the older one gets them again.
TEST_F(ProxyHandlersTest, OverlayEndpointsOfTwoWrappers) {
  start("web");
  // These are real listening sockets because the daemon has to notice one going away. The two
  // objects must stay in scope, since closing one counts as that wrapper leaving.
  auto older = ListenOwnerOnly(dir.file("older.sock"));
  auto newer = ListenOwnerOnly(dir.file("newer.sock"));
  ASSERT_TRUE(older && newer);
  // Asks the daemon afresh on each call, so the same helper serves single checks and the polling
  // further down.
  auto get = [&] { return call("OVERLAY GET;;")["socket_path"].get<std::string>(); };
  call("OVERLAY SET " + older->file.path + ";;");
  call("OVERLAY SET " + newer->file.path + ";;");
  EXPECT_EQ(get(), newer->file.path);

  // Leaving by unregistering: the older one is back at once.
  EXPECT_EQ(wire->Call("OVERLAY CLEAR " + newer->file.path + ";;")->Type, "OK");
  EXPECT_EQ(get(), older->file.path);
  EXPECT_EQ(proxyOf("web")->OverlayNotifier()->GetEndpoint(), older->file.path);
  // Withdrawing one that is not the newest changes nothing.
  call("OVERLAY SET " + newer->file.path + ";;");
  // Clearing an endpoint that was never registered is answered with OK and not an error, and the
  // newest one stays in force.
  EXPECT_EQ(wire->Call("OVERLAY CLEAR /tmp/never-registered.sock;;")->Type, "OK");
  EXPECT_EQ(get(), newer->file.path);

  // Leaving unannounced: the newer socket stops answering.
  newer->fd.Close();
  // No command announces this change, so the test polls until the daemon has fallen back. The
  // older wrapper's listener is still open, which makes it a live endpoint to return to.
  ASSERT_TRUE(testing::WaitUntil([&] { return get() == older->file.path; }));
  EXPECT_EQ(proxyOf("web")->OverlayNotifier()->GetEndpoint(), older->file.path);

  // CLEAR without an endpoint drops every registration.
  call("OVERLAY SET " + newer->file.path + ";;");
  // Both registrations exist at this point: the older one was never withdrawn and the newer one
  // was just set again. A CLEAR that dropped one of them would leave the other showing in the
  // reply below.
  EXPECT_EQ(wire->Call("OVERLAY CLEAR;;")->Type, "OK");
  EXPECT_EQ(call("OVERLAY GET;;").dump(), R"({"enabled":false,"socket_path":""})");
}

// ACTIVITY is true only for the exact word; listed ids that name no proxy
// are skipped.
TEST_F(ProxyHandlersTest, ActivityWithoutPages) {
  start("web");
  struct Case {
    std::string raw;
    std::string want;
  };
  // Upper-case "TRUE" is not refused; it counts as false and the reply still says success. The ids
  // come back as they were listed, "ghost" included, and sent_count is 0 because no page is
  // connected.
  const Case cases[] = {
      {"OVERLAY ACTIVITY TRUE;;", R"({"active":false,"proxy_ids":[],"sent_count":0,"success":true})"},
      {"OVERLAY ACTIVITY true;;", R"({"active":true,"proxy_ids":[],"sent_count":0,"success":true})"},
      {"OVERLAY ACTIVITY true web ghost;;",
       R"({"active":true,"proxy_ids":["web","ghost"],"sent_count":0,"success":true})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(call(tc.raw).dump(), tc.want);
  }
}

// With a page connected, EXEC returns the page's answer, and TOAST and
// ACTIVITY reach it.
TEST_F(ProxyHandlersTest, ConnectedPage) {
  start("web");
  start("idle");
  int port = portOf(proxyOf("web")->ListenAddr());
  Page page(port);
  ASSERT_TRUE(page.Connected());
  // The client's handshake can finish before the proxy counts the page. A broadcast that reaches
  // one page proves it is registered, and earlier tries reached none, so exactly one message is
  // waiting.
  ASSERT_TRUE(testing::WaitUntil([&] { return proxyOf("web")->BroadcastActivityState(false) == 1; }));
  // Takes the message of the successful poll off the connection, so that the next Receive sees the
  // activity sent below.
  page.Receive();

  auto activity = call("OVERLAY ACTIVITY true;;");
  EXPECT_EQ(activity["sent_count"], 1);
  EXPECT_EQ(page.Receive().dump(), R"({"payload":{"active":true},"type":"activity"})");
  // Naming "idle" restricts the broadcast to a proxy without pages. The connected page gets
  // nothing, which the next Receive confirms by finding the toast.
  EXPECT_EQ(call("OVERLAY ACTIVITY false idle;;")["sent_count"], 0);

  auto toast = call(command("PROXY", "TOAST", {"web"}, R"({"title":"Build","message":"done","duration":1500})"));
  EXPECT_EQ(toast.dump(), R"({"sent_count":1,"success":true})");
  // The command gave no type, and the page is told "info": the default is filled in before
  // sending.
  EXPECT_EQ(page.Receive().dump(),
            R"({"payload":{"duration":1500,"message":"done","title":"Build","type":"info"},"type":"toast"})");

  struct Case {
    std::string result, error;
    int durationMs;
    bool success;
    std::string duration;
  };
  // Success depends on the error being empty and not on the result, so the last row succeeds with
  // both empty. Milliseconds become duration text: 12 gives "12ms", 1500 gives "1.5s" and 0 gives
  // "0s".
  const Case cases[] = {
      {"42", "", 12, true, "12ms"},
      {"", "ReferenceError: x is not defined", 1500, false, "1.5s"},
      {"", "", 0, true, "0s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result + tc.error);
    // Send and Read are used apart because this one thread plays both sides. A Call would block
    // for a reply that cannot come until the page below has answered.
    ASSERT_TRUE(wire->Send(command("PROXY", "EXEC", {"web"}, "document.title")));
    auto execute = page.Receive();
    EXPECT_EQ(execute["type"], "execute");
    EXPECT_EQ(execute["code"], "document.title");
    page.Answer(execute, tc.result, tc.error, tc.durationMs);
    auto r = wire->Read();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Type, "JSON") << r->Code << " " << r->Message;
    auto reply = json::parse(r->Data);
    // Compared as values, so key order does not matter. The execution id must be the one the page
    // was given, which shows that the reply belongs to this request.
    EXPECT_EQ(reply, (json{{"execution_id", execute["id"]},
                           {"success", tc.success},
                           {"result", tc.result},
                           {"error", tc.error},
                           {"duration", tc.duration}}));
  }
}

// A page that never answers runs into the time limit.
TEST_F(ProxyHandlersTest, ExecTimesOut) {
  daemon.reset();
  auto cfg = testConfig(socket);
  cfg.ExecTimeout = 300ms;
  startDaemon(cfg);
  start("web");
  Page page(portOf(proxyOf("web")->ListenAddr()));
  ASSERT_TRUE(page.Connected());
  // The page has to be registered before EXEC is sent, or the reply would be "no connected
  // clients" and not the timeout.
  ASSERT_TRUE(testing::WaitUntil([&] { return proxyOf("web")->BroadcastActivityState(false) == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  // The code text is not run by anything here. The timeout comes from the page object never
  // sending an answer.
  auto r = wire->Call(command("PROXY", "EXEC", {"web"}, "new Promise(() => {})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "ERR");
  EXPECT_EQ(r->Code, "timeout");
  EXPECT_EQ(r->Message, "execution timed out");
  // Checks the lower bound, so that the wait is not cut short. The clock was read before the
  // command was sent, which means the measured time includes the full 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// Stopping the daemon ends a wait for a page at once and stops the proxies.
TEST_F(ProxyHandlersTest, StopEndsExecWaitAndProxies) {
  start("web");
  int port = portOf(proxyOf("web")->ListenAddr());
  Page page(port);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(testing::WaitUntil([&] { return proxyOf("web")->BroadcastActivityState(false) == 1; }));
  page.Receive();
  // Sent without reading the reply, so the command is left waiting in the daemon when Stop is
  // called.
  ASSERT_TRUE(wire->Send(command("PROXY", "EXEC", {"web"}, "1")));
  // Seeing the execute message proves that the command has got as far as the page. Stopping
  // earlier could end it before there was a wait to interrupt.
  EXPECT_EQ(page.Receive()["type"], "execute");

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto stopped = daemon->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  // Five seconds is below both the 10 s given to Stop and the 60 s execution limit. Passing
  // therefore means the wait was cut short and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The wait's end may reach the client before the connection closes.
  auto r = wire->Read();
  // Either outcome is accepted: no reply at all, or one with the code "timeout". After such a
  // reply the next read must fail, because the connection has been closed.
  if (r) {
    EXPECT_EQ(r->Code, "timeout");
    EXPECT_FALSE(wire->Read());
  }
  EXPECT_EQ(daemon->ProxyManager().ActiveCount(), 0);
  EXPECT_EQ(proxy::testing::Fetch(port, "GET", "/").status, 0);
}

// A page's image files go with a final stop: `PROXY STOP`, or a daemon
// shutdown without persistence. With persistence they stay for the proxy
// that comes back at the next start, which takes them over.
TEST_F(ProxyHandlersTest, CapturesFollowTheProxy) {
  // A directory of the test's own, named by TMPDIR for the image files. It is separate from the
  // fixture's directory, which holds the socket and the state file.
  TempDir images;
  ::setenv("TMPDIR", images.path().c_str(), 1);
  // Sends one screenshot as a page would and returns the path of the file the proxy saved. The
  // page is local to the lambda, so its connection is closed again before the daemon or the proxy
  // is stopped.
  auto screenshot = [&](const std::string& id) {
    Page page(portOf(proxyOf(id)->ListenAddr()));
    EXPECT_TRUE(page.Connected());
    page.Send({{"type", "screenshot"},
               {"data", {{"data", "data:image/png;base64,iVBORw0KGgo="}}},
               {"url", "http://localhost/"},
               {"session_id", "sess-1"}});
    std::string path;
    EXPECT_TRUE(testing::WaitUntil([&] {
      // The file is found through the log entry, which arrives some time after the send. Each
      // proxy gets one screenshot per daemon run, so the wait can end at the first entry it finds.
      auto shots = proxyOf(id)->Logger()->Query({.Types = {"screenshot"}});
      if (shots.empty()) return false;
      path = shots.back().Screenshot->FilePath;
      return true;
    }));
    EXPECT_TRUE(std::filesystem::exists(path));
    return path;
  };
  // Calls Stop explicitly so that its result is checked, then destroys the daemon so that the
  // socket path is free for the next one. The old client stays until startDaemon replaces it.
  auto stopDaemon = [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(daemon->Stop(ctx));
    daemon.reset();
  };

  // Without persistence.
  start("web");
  std::string first = screenshot("web");
  stopDaemon();
  // This daemon ran with the default settings, without persistence, so nothing would bring the
  // proxy back and its file goes with the shutdown.
  EXPECT_FALSE(std::filesystem::exists(first));

  // With persistence, across a restart, until the user stops the proxy.
  auto cfg = testConfig(socket);
  // The same configuration is used for both daemons below. The shared state path is how the second
  // one learns of the first one's proxy.
  cfg.EnableStatePersistence = true;
  cfg.StatePath = dir.file("state.json");
  startDaemon(cfg);
  start("web");
  std::string kept = screenshot("web");
  stopDaemon();
  EXPECT_TRUE(std::filesystem::exists(kept));
  startDaemon(cfg);
  // No START was sent to this daemon, so finding "web" means it was restored from the saved state.
  ASSERT_TRUE(proxyOf("web"));
  std::string next = screenshot("web");
  // A new screenshot must not reuse the name of one kept from the earlier run, or it would
  // overwrite it. The next check makes sure the older file is still there.
  EXPECT_NE(next, kept);
  EXPECT_TRUE(std::filesystem::exists(kept));
  // An explicit stop is final even with persistence on. It removes both files: the one made in
  // this run and the one taken over from the run before.
  auto r = wire->Call("PROXY STOP web;;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "OK");
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(next));
}

}  // namespace
}  // namespace zelk::daemon
