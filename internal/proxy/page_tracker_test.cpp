// Page sessions: which requests are documents, how requests and page
// reports find their session, the limits, inactivity, and concurrent use.
#include "internal/proxy/page_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

HTTPLogEntry request(std::string method, std::string url, Headers requestHeaders = {}, Headers responseHeaders = {}) {
  HTTPLogEntry e;
  e.ID = "req";
  e.Method = std::move(method);
  e.URL = std::move(url);
  e.RequestHeaders = std::move(requestHeaders);
  e.ResponseHeaders = std::move(responseHeaders);
  e.StatusCode = 200;
  return e;
}

// A page load as a browser makes it; cookie names the tab.
HTTPLogEntry document(std::string url, std::string cookie = "") {
  Headers h = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  if (!cookie.empty()) h["Cookie"] = "theme=dark; __korvane_sid=" + cookie;
  return request("GET", std::move(url), std::move(h), {{"Content-Type", "text/html; charset=utf-8"}});
}

HTTPLogEntry resource(std::string url, std::string referer = "") {
  Headers h = {{"Accept", "*/*"}};
  if (!referer.empty()) h["Referer"] = referer;
  return request("GET", std::move(url), std::move(h), {{"Content-Type", "application/javascript"}});
}

FrontendError pageError(std::string message, std::string url) {
  FrontendError e;
  e.Message = std::move(message);
  e.URL = std::move(url);
  return e;
}

std::vector<std::string> urlsOf(const std::vector<HTTPLogEntry>& entries) {
  std::vector<std::string> urls;
  for (const auto& e : entries) urls.push_back(e.URL);
  return urls;
}

// A tracker on a clock that moves only when the test says so.
class PageTrackerTest : public ::testing::Test {
 protected:
  PageSession session(const std::string& id) {
    auto s = tracker_.GetSession(id);
    EXPECT_TRUE(s) << id;
    return s.value_or(PageSession{});
  }
  std::vector<std::string> activeIDs() {
    std::vector<std::string> ids;
    for (const auto& s : tracker_.GetActiveSessions()) ids.push_back(s.ID);
    return ids;
  }

  Time now_ = Time{} + std::chrono::seconds(1714564800);
  PageTracker tracker_{kMaxPageSessions, kPageSessionTimeout, [this] { return now_; }};
};

// Which exchanges count as page loads, with the rules in their order.
TEST(PageTrackerRules, IsDocumentRequest) {
  const Headers html = {{"Content-Type", "text/html"}};
  const Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name;
    HTTPLogEntry entry;
    bool want;
  };
  const Case cases[] = {
      {"html answer", request("GET", "/dashboard", {{"Accept", "text/html"}}, html), true},
      {"html answer to a POST", request("POST", "/login", {}, html), true},
      {"lower-case content type key", request("GET", "/x", {}, {{"content-type", "text/html"}}), true},
      {".html URL wins over JSON", request("GET", "/page.html", {}, json), true},
      {"JSON answer", request("POST", "/api/items", {}, json), false},
      {"text/json answer", request("GET", "/data", {}, {{"Content-Type", "text/json"}}), false},
      {"API path", request("GET", "/docs/v1/intro", {{"Accept", "text/html"}}), false},
      {"API path upper case", request("GET", "/API/users"), false},
      {"XHR", request("GET", "/about", {{"X-Requested-With", "xmlhttprequest"}}), false},
      {"XHR lower-case key", request("GET", "/about", {{"x-requested-with", "XMLHttpRequest"}}), false},
      {"unknown GET", request("GET", "/about", {{"Accept", "*/*"}}), true},
      {"no Accept", request("GET", "/about"), true},
      {"wants JSON", request("GET", "/about", {{"accept", "application/json"}}), false},
      {"wants JSON or HTML", request("GET", "/about", {{"Accept", "application/json, text/html"}}), true},
      {"not GET", request("HEAD", "/about"), false},
      {"script", request("GET", "/static/app.js"), false},
      {"extension as substring", request("GET", "/src/App.jsx"), false},
      {"extension in query", request("GET", "/view?file=a.PNG"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDocumentRequest(c.entry), c.want);
  }
}

// The helpers that pick apart URLs and cookies.
TEST(PageTrackerRules, URLAndCookieHelpers) {
  for (auto [url, want] : std::vector<std::pair<std::string, bool>>{
           {"/api/users", true},
           {"/GraphQL", true},
           {"http://localhost:3000/rest/x", true},
           {"/v2", false},
           {"/apiary/", false},
           {"/search?next=/api/x", false},
       }) {
    SCOPED_TRACE(url);
    EXPECT_EQ(isAPIPath(url), want);
  }

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/#top", "/a"},
           {"/", "/"},
           {"/a//", "/a/"},
           {"/a/?q=1", "/a?q=1"},
           {"http://localhost:8080/a/?q=1#f", "http://localhost:8080/a?q=1"},
           {"/a b#x", "/a b#x"},  // not a URL: unchanged
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizeURL(in), want);
  }

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://localhost:8080/dashboard/#x", "/dashboard"},
           {"http://localhost:8080", "/"},
           {"https://example.test/a?b=1", "/a?b=1"},
           {"/a?b=1#c", "/a?b=1"},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(pageKey(in), want);
  }

  for (auto [headers, want] : std::vector<std::pair<Headers, std::string>>{
           {{{"Cookie", "a=1;  __korvane_sid=sess-abc ; b=2"}}, "sess-abc"},
           {{{"cookie", "__korvane_sid=sess-x"}}, "sess-x"},
           {{{"Cookie", "x__korvane_sid=1; __korvane_sid_old=2"}}, ""},
           {{{"Cookie", "__korvane_sid=first; __korvane_sid=second"}}, "first"},
           {{}, ""},
       }) {
    SCOPED_TRACE(want);
    EXPECT_EQ(extractBrowserSessionID(headers), want);
  }
}

// A page load opens a session with an empty resource list; resources join
// the page named by their Referer, else the most recently active page.
TEST_F(PageTrackerTest, DocumentsOpenSessionsAndResourcesJoinThem) {
  tracker_.TrackHTTPRequest(resource("/early.js"));  // no session yet: dropped
  tracker_.TrackHTTPRequest(document("/dashboard"));
  PageSession first = session("page-1");
  EXPECT_EQ(first.URL, "/dashboard");
  EXPECT_TRUE(first.Active);
  EXPECT_EQ(first.StartTime, now_);
  ASSERT_TRUE(first.DocumentRequest);
  EXPECT_EQ(first.DocumentRequest->URL, "/dashboard");
  EXPECT_THAT(urlsOf(first.Navigations), ElementsAre("/dashboard"));
  EXPECT_TRUE(first.Resources.empty());
  auto json = ToJson(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "url", "start_time", "last_activity", "active", "navigations", "document_request",
                                "resources", "interaction_count", "mutation_count"));
  EXPECT_EQ(json["resources"], nlohmann::ordered_json::array());

  now_ += 1s;
  tracker_.TrackHTTPRequest(resource("/static/app.js"));
  EXPECT_THAT(urlsOf(session("page-1").Resources), ElementsAre("/static/app.js"));
  EXPECT_EQ(session("page-1").LastActivity, now_);

  now_ += 1s;
  tracker_.TrackHTTPRequest(document("/settings"));
  tracker_.TrackHTTPRequest(resource("/settings.css"));  // the newer page is the most recently active
  now_ += 1s;
  tracker_.TrackHTTPRequest(resource("/chart.js", "http://localhost:8080/dashboard#overview"));
  // An unknown Referer falls back to the most recently active page, which
  // the chart request just made the first one.
  tracker_.TrackHTTPRequest(resource("/unknown-ref.js", "http://localhost:8080/elsewhere"));
  EXPECT_THAT(urlsOf(session("page-1").Resources), ElementsAre("/static/app.js", "/chart.js", "/unknown-ref.js"));
  EXPECT_THAT(urlsOf(session("page-2").Resources), ElementsAre("/settings.css"));

  // A page load without the tab cookie always opens a new session.
  tracker_.TrackHTTPRequest(document("/dashboard"));
  EXPECT_THAT(activeIDs(), ElementsAre("page-1", "page-2", "page-3"));
}

// One tab (one cookie) moving between pages keeps one session: every load
// is a navigation, and the resources restart with each load.
TEST_F(PageTrackerTest, SameTabNavigatesWithinItsSession) {
  tracker_.TrackHTTPRequest(document("/a", "sess-1"));
  Time started = now_;
  tracker_.TrackHTTPRequest(resource("/a.js"));
  tracker_.TrackError(pageError("early", ""), "sess-1");
  now_ += 5s;
  tracker_.TrackHTTPRequest(document("/b", "sess-1"));

  EXPECT_THAT(activeIDs(), ElementsAre("page-1"));
  PageSession s = session("page-1");
  EXPECT_EQ(s.URL, "/b");
  EXPECT_EQ(s.BrowserSession, "sess-1");
  EXPECT_THAT(urlsOf(s.Navigations), ElementsAre("/a", "/b"));
  ASSERT_TRUE(s.DocumentRequest);
  EXPECT_EQ(s.DocumentRequest->URL, "/b");
  EXPECT_TRUE(s.Resources.empty());
  EXPECT_EQ(s.Errors.size(), 1u);
  EXPECT_EQ(s.StartTime, started);
  EXPECT_EQ(s.LastActivity, now_);

  // Both of the tab's pages still lead to its session by URL.
  tracker_.TrackError(pageError("on a", "http://localhost:8080/a"), "");
  tracker_.TrackError(pageError("on b", "http://localhost:8080/b/"), "");
  EXPECT_EQ(session("page-1").Errors.size(), 3u);
}

// Reports find their page by the tab's id, else by the page URL; a page
// that learns its tab id from a report keeps it for the tab's next load.
TEST_F(PageTrackerTest, ReportsFindTheirSession) {
  tracker_.TrackHTTPRequest(document("/one", "sess-A"));
  tracker_.TrackHTTPRequest(document("/two", "sess-B"));
  tracker_.TrackHTTPRequest(document("/three?x=1"));  // no cookie yet

  tracker_.TrackError(pageError("from B", "http://localhost:8080/one"), "sess-B");
  EXPECT_TRUE(session("page-1").Errors.empty());
  ASSERT_EQ(session("page-2").Errors.size(), 1u);
  EXPECT_EQ(session("page-2").Errors[0].Message, "from B");

  PerformanceMetric perf;
  perf.URL = "http://localhost:8080/one";
  perf.LoadEventEnd = 10;
  tracker_.TrackPerformance(perf, "sess-unknown");
  perf.LoadEventEnd = 20;
  tracker_.TrackPerformance(perf, "");
  ASSERT_TRUE(session("page-1").Performance);
  EXPECT_EQ(session("page-1").Performance->LoadEventEnd, 20);
  EXPECT_EQ(session("page-1").BrowserSession, "sess-A");  // already known: unchanged

  tracker_.TrackError(pageError("lost", "http://localhost:8080/nowhere"), "");
  MutationEvent mutation;
  mutation.URL = "http://localhost:8080/three?x=1#frag";
  tracker_.TrackMutation("sess-C", mutation);
  PageSession third = session("page-3");
  EXPECT_EQ(third.BrowserSession, "sess-C");
  EXPECT_EQ(third.MutationCount, 1);

  // The tab's next page load is a navigation of that same session.
  tracker_.TrackHTTPRequest(document("/four", "sess-C"));
  EXPECT_THAT(urlsOf(session("page-3").Navigations), ElementsAre("/three?x=1", "/four"));
  EXPECT_THAT(activeIDs(), ElementsAre("page-1", "page-2", "page-3"));
  int errors = 0;
  for (const auto& s : tracker_.GetActiveSessions()) errors += static_cast<int>(s.Errors.size());
  EXPECT_EQ(errors, 1);
}

// Interactions and mutations keep only the latest ones but count them all.
TEST_F(PageTrackerTest, KeepsTheLatestInteractionsAndMutations) {
  tracker_.TrackHTTPRequest(document("/", "sess-1"));
  for (int i = 1; i <= 201; ++i) {
    InteractionEvent e;
    e.ID = "i" + std::to_string(i);
    tracker_.TrackInteraction("sess-1", e);
  }
  for (int i = 1; i <= 101; ++i) {
    MutationEvent e;
    e.ID = "m" + std::to_string(i);
    tracker_.TrackMutation("sess-1", e);
  }
  PageSession s = session("page-1");
  EXPECT_EQ(s.InteractionCount, 201);
  ASSERT_EQ(s.Interactions.size(), kMaxSessionInteractions);
  EXPECT_EQ(s.Interactions.front().ID, "i2");
  EXPECT_EQ(s.Interactions.back().ID, "i201");
  EXPECT_EQ(s.MutationCount, 101);
  ASSERT_EQ(s.Mutations.size(), kMaxSessionMutations);
  EXPECT_EQ(s.Mutations.front().ID, "m2");
  EXPECT_EQ(s.Mutations.back().ID, "m101");
}

// A page left open keeps polling and erring for hours: its resources,
// navigations and errors stay bounded, the newest kept.
TEST_F(PageTrackerTest, LongLivedPageStaysBounded) {
  tracker_.TrackHTTPRequest(document("/", "sess-1"));
  for (int i = 1; i <= 1234; ++i) {
    tracker_.TrackHTTPRequest(resource("/api/poll?n=" + std::to_string(i)));
    tracker_.TrackError(pageError("e" + std::to_string(i), "/"), "sess-1");
  }
  for (int i = 1; i <= 250; ++i) tracker_.TrackHTTPRequest(document("/nav/" + std::to_string(i), "sess-1"));
  tracker_.TrackHTTPRequest(resource("/after.js"));
  PageSession s = session("page-1");
  EXPECT_LE(s.Errors.size(), kMaxSessionErrors);
  EXPECT_GE(s.Errors.size(), kMaxSessionErrors * 4 / 5);
  EXPECT_EQ(s.Errors.back().Message, "e1234");
  EXPECT_LE(s.Navigations.size(), kMaxSessionNavigations);
  EXPECT_EQ(s.Navigations.back().URL, "/nav/250");
  EXPECT_THAT(urlsOf(s.Resources), ElementsAre("/after.js"));

  tracker_.TrackHTTPRequest(document("/", "sess-2"));
  for (int i = 1; i <= 1234; ++i) tracker_.TrackHTTPRequest(resource("/r" + std::to_string(i) + ".js"));
  PageSession second = session("page-2");
  EXPECT_LE(second.Resources.size(), kMaxSessionResources);
  EXPECT_GE(second.Resources.size(), kMaxSessionResources * 4 / 5);
  EXPECT_EQ(second.Resources.back().URL, "/r1234.js");
}

// Past 100 sessions the one that started first goes (the earlier-created on
// equal start times); its tab's reports stay untracked until the tab loads a
// page again.
TEST_F(PageTrackerTest, EvictsTheOldestSessionPastTheLimit) {
  tracker_.TrackHTTPRequest(document("/first", "sess-old"));
  for (int i = 2; i <= kMaxPageSessions; ++i) tracker_.TrackHTTPRequest(document("/p" + std::to_string(i)));
  EXPECT_TRUE(tracker_.GetSession("page-1"));

  tracker_.TrackHTTPRequest(document("/p101"));  // same clock: equal start times
  EXPECT_FALSE(tracker_.GetSession("page-1"));
  EXPECT_TRUE(tracker_.GetSession("page-2"));
  EXPECT_EQ(tracker_.GetActiveSessions().size(), static_cast<size_t>(kMaxPageSessions));

  now_ += 1s;
  tracker_.TrackHTTPRequest(document("/p102"));
  EXPECT_FALSE(tracker_.GetSession("page-2"));
  EXPECT_TRUE(tracker_.GetSession("page-3"));

  tracker_.TrackError(pageError("stale tab", "http://localhost:8080/p3"), "sess-old");
  tracker_.TrackError(pageError("evicted page", "http://localhost:8080/first"), "");
  EXPECT_TRUE(session("page-3").Errors.empty());

  tracker_.TrackHTTPRequest(document("/again", "sess-old"));
  EXPECT_EQ(session("page-103").BrowserSession, "sess-old");
  tracker_.TrackError(pageError("back", "http://localhost:8080/again"), "sess-old");
  EXPECT_EQ(session("page-103").Errors.size(), 1u);
}

// Sessions idle for the timeout or longer are left out and marked
// inactive, but still exist; Clear forgets them all and restarts numbering.
TEST_F(PageTrackerTest, InactiveAfterTimeoutAndClear) {
  tracker_.TrackHTTPRequest(document("/idle"));
  tracker_.TrackHTTPRequest(document("/busy"));
  now_ += 299s;
  EXPECT_THAT(activeIDs(), UnorderedElementsAre("page-1", "page-2"));
  tracker_.TrackHTTPRequest(resource("/busy.js", "http://localhost:8080/busy"));
  now_ += 1s;
  EXPECT_THAT(activeIDs(), ElementsAre("page-2"));
  auto idle = tracker_.GetSession("page-1");
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->Active);
  EXPECT_EQ(ToJson(*idle)["active"], false);

  tracker_.Clear();
  EXPECT_TRUE(tracker_.GetActiveSessions().empty());
  EXPECT_FALSE(tracker_.GetSession("page-2"));
  tracker_.TrackHTTPRequest(document("/fresh"));
  EXPECT_THAT(activeIDs(), ElementsAre("page-1"));
  EXPECT_EQ(session("page-1").URL, "/fresh");
}

// Requests, reports and readers from many threads at once leave every
// session whole: counters match what was attached.
TEST(PageTrackerConcurrency, TrackAndReadFromManyThreads) {
  PageTracker tracker;
  constexpr int kTabs = 4, kEvents = 300;
  for (int t = 0; t < kTabs; ++t)
    tracker.TrackHTTPRequest(document("/tab" + std::to_string(t), "s" + std::to_string(t)));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& s : tracker.GetActiveSessions()) {
        EXPECT_LE(s.Interactions.size(), static_cast<size_t>(s.InteractionCount));
      }
      tracker.GetSession("page-1");
    }
  });
  std::vector<std::thread> tabs;
  for (int t = 0; t < kTabs; ++t) {
    tabs.emplace_back([&, t] {
      std::string sid = "s" + std::to_string(t);
      for (int i = 0; i < kEvents; ++i) {
        tracker.TrackInteraction(sid, InteractionEvent{});
        tracker.TrackHTTPRequest(resource("/r.js", "http://localhost/tab" + std::to_string(t)));
        if (i % 50 == 0) tracker.TrackHTTPRequest(document("/tab" + std::to_string(t), sid));
      }
    });
  }
  for (auto& t : tabs) t.join();
  done = true;
  reader.join();
  auto sessions = tracker.GetActiveSessions();
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kTabs));
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.ID);
    EXPECT_EQ(s.InteractionCount, kEvents);
    EXPECT_EQ(s.Interactions.size(), kMaxSessionInteractions);
    EXPECT_EQ(s.Navigations.size(), 1u + kEvents / 50);
    EXPECT_EQ(s.Resources.size(), 49u);  // since the last load, at i == 250
  }
}

}  // namespace
}  // namespace zelk::proxy
