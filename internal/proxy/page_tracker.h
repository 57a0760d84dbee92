// Page sessions of one proxy: its traffic grouped into page views. A request
// that loads a document opens a session (or starts a new navigation of the
// tab's session, recognised by the __korvane_sid cookie the page script
// sets); later requests for resources join a session by their Referer or,
// failing that, the most recently active one; the page's own reports
// (errors, timings, interactions, mutations) join by the tab's browser
// session id or by the page URL. The daemon's CURRENTPAGE commands and the
// currentpage tool list and show these sessions.
//
// Document URLs are stored as received (path and query), while a Referer and
// a page-reported URL are absolute. Lookups therefore key every URL by its
// path and query alone (fragment and one trailing slash dropped), so
// "http://localhost:8080/dashboard/#x" finds the session of "/dashboard".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/base/record.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::proxy {

inline constexpr int kMaxPageSessions = 100;
inline constexpr std::chrono::seconds kPageSessionTimeout{300};
inline constexpr size_t kMaxSessionInteractions = 200;
inline constexpr size_t kMaxSessionMutations = 100;
// Lists that would otherwise grow for as long as a page stays open (a page
// that polls an API, or throws in an animation loop): when one is full its
// oldest fifth goes, so it keeps between 4/5 of its limit and its limit.
inline constexpr size_t kMaxSessionResources = 500;
inline constexpr size_t kMaxSessionNavigations = 100;
inline constexpr size_t kMaxSessionErrors = 500;
// The cookie through which the page script names its tab.
inline constexpr std::string_view kBrowserSessionCookie = "__korvane_sid";

struct PageSession {
  std::string ID{};              // "page-<n>", n counting from 1
  std::string URL{};             // of the latest document request, as received
  std::string BrowserSession{};  // the tab's id, when known
  std::string PageTitle{};
  Time StartTime{};
  Time LastActivity{};
  bool Active = false;
  std::vector<HTTPLogEntry> Navigations{};  // the document requests, oldest first (the latest kMaxSessionNavigations)
  std::shared_ptr<const HTTPLogEntry> DocumentRequest{};
  std::vector<HTTPLogEntry> Resources{};  // since the latest document request (the latest kMaxSessionResources)
  std::vector<FrontendError> Errors{};    // the latest kMaxSessionErrors
  std::shared_ptr<const PerformanceMetric> Performance{};  // the latest report
  std::vector<InteractionEvent> Interactions{};            // the latest kMaxSessionInteractions
  int InteractionCount = 0;                                // ever attached
  std::vector<MutationEvent> Mutations{};                  // the latest kMaxSessionMutations
  int MutationCount = 0;

  static constexpr auto kFields = std::make_tuple(
      Field("id", &PageSession::ID), Field("url", &PageSession::URL),
      Field("browser_session", &PageSession::BrowserSession, kOmitEmpty),
      Field("page_title", &PageSession::PageTitle, kOmitEmpty), Field("start_time", &PageSession::StartTime),
      Field("last_activity", &PageSession::LastActivity), Field("active", &PageSession::Active),
      Field("navigations", &PageSession::Navigations, kOmitEmpty),
      Field("document_request", &PageSession::DocumentRequest, kOmitEmpty), Field("resources", &PageSession::Resources),
      Field("errors", &PageSession::Errors, kOmitEmpty), Field("performance", &PageSession::Performance, kOmitEmpty),
      Field("interactions", &PageSession::Interactions, kOmitEmpty),
      Field("interaction_count", &PageSession::InteractionCount),
      Field("mutations", &PageSession::Mutations, kOmitEmpty), Field("mutation_count", &PageSession::MutationCount));
};

// Safe for concurrent use: one lock guards the sessions and the lookup
// tables, and output is copied under it, so no caller sees a half-updated
// session.
class PageTracker {
 public:
  using Clock = std::function<Time()>;

  // now defaults to the system clock; tests pass their own.
  explicit PageTracker(int maxSessions = kMaxPageSessions,
                       std::chrono::nanoseconds sessionTimeout = kPageSessionTimeout, Clock now = {});

  // Every non-WebSocket HTTP exchange of the proxy.
  void TrackHTTPRequest(const HTTPLogEntry& entry);
  // Page reports; each is dropped when no session is found for it.
  void TrackError(const FrontendError& record, std::string_view browserSessionID);
  void TrackPerformance(const PerformanceMetric& record, std::string_view browserSessionID);
  void TrackInteraction(std::string_view browserSessionID, const InteractionEvent& record);
  void TrackMutation(std::string_view browserSessionID, const MutationEvent& record);

  // Copies of the sessions active within the timeout, in no particular
  // order; every session's Active flag is brought up to date.
  std::vector<PageSession> GetActiveSessions();
  // A copy of one session, active or not.
  std::optional<PageSession> GetSession(std::string_view id) const;
  // Forgets every session and mapping; numbering restarts at 1.
  void Clear();

 private:
  struct Tracked {
    int64_t seq = 0;  // creation order, to break ties between equal times
    PageSession session;
    std::optional<std::string> origin;  // of session.URL, kept with it
  };

  void createOrUpdatePageSession(const std::string& browserSessionID, const HTTPLogEntry& entry);
  void addResourceToSession(const HTTPLogEntry& entry);
  // The lookups below expect mu_ held. They answer a session id, which may
  // name a session that has since been removed.
  std::optional<std::string> findSessionForResource(const HTTPLogEntry& entry) const;
  std::optional<std::string> findSessionByURL(std::string_view url) const;
  std::optional<std::string> findSessionByBrowserSession(std::string_view browserSessionID) const;
  std::optional<std::string> findMostRecentSession(std::string_view url) const;
  Tracked* lookup(const std::string& id);
  void cleanupOldSessions();
  template <typename Attach>
  void attachReport(std::string_view browserSessionID, std::string_view url, Attach attach);

  const int maxSessions_;
  const std::chrono::nanoseconds sessionTimeout_;
  const Clock now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Tracked> sessions_;
  std::unordered_map<std::string, std::string> urlToSession_;
  std::unordered_map<std::string, std::string> browserSessionToPage_;
  int64_t sessionSeq_ = 0;
};

std::unique_ptr<PageTracker> NewPageTracker();

// The value of the __korvane_sid cookie in the request's Cookie header, or
// empty.
std::string extractBrowserSessionID(const Headers& requestHeaders);
// Whether the exchange loaded a page rather than an API call or a resource.
bool isDocumentRequest(const HTTPLogEntry& entry);
// Whether the URL's path names an API ("/api/", "/v1/", "/graphql", ...).
bool isAPIPath(std::string_view url);
// Whether the URL (query included) mentions a static file's extension
// anywhere, as a plain substring.
bool hasResourceExtension(std::string_view url);
// The URL without its fragment and without one trailing "/" on a path
// longer than "/"; an unparsable URL comes back unchanged.
std::string normalizeURL(std::string_view url);
// The key under which a URL is looked up: normalizeURL's result reduced to
// path and query, so absolute and request-target forms compare equal.
std::string pageKey(std::string_view url);

}  // namespace zelk::proxy
