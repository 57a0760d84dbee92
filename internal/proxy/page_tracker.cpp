/*
 * Sorts HTTP exchanges and page reports into page sessions. An exchange is first classed as a
 * document, which renews its tab's session or opens a new one, or as a resource, which is added to
 * a session found by Referer or by origin; reports are matched by tab id and then by URL.
 * sessions_ owns the sessions, while the two other tables only map keys to session ids and can
 * outlive them, so every id found there goes through lookup before use. Public methods take mu_,
 * and the private helpers they call rely on the lock as it is held, because a shared_mutex must
 * not be locked twice by one thread.
 */
#include "internal/proxy/page_tracker.h"

#include <fmt/format.h>

#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <mutex>
#include <utility>

namespace zelk::proxy {

namespace {

namespace urls = boost::urls;

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The value under the canonical key, else under the lower-case one.
std::string_view header(const Headers& headers, const std::string& canonical, const std::string& lowerKey) {
  // An empty value under the canonical key does not count, so the lower-case key still gets its
  // turn. The result is a view into headers and must not outlive them.
  if (auto it = headers.find(canonical); it != headers.end() && !it->second.empty()) return it->second;
  if (auto it = headers.find(lowerKey); it != headers.end()) return it->second;
  return {};
}

// Accepts absolute URLs and bare request targets such as "/a?b=1". The result points into text
// without copying it, so text must stay alive while it is used.
std::optional<urls::url_view> parseURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Scheme "://" host[:port]; request targets have the bare "://".
std::optional<std::string> originOf(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return std::nullopt;
  return fmt::format("{}://{}", std::string_view(u->scheme()), std::string_view(u->encoded_host_and_port()));
}

// Appends item to a list that keeps its latest limit items. A full list
// sheds its shed oldest items at once: a larger shed keeps long lists cheap
// (an append moves a handful of items on average, not the whole list).
template <typename T>
void appendBounded(std::vector<T>& items, const T& item, size_t limit, size_t shed = 1) {
  if (items.size() >= limit) {
    // With limit 500 and shed 100, a list of 500 drops 100 and holds 401 after the append; with
    // limit 200 and shed 1 it drops one and is back at 200. The min keeps the erase inside the
    // list when shed exceeds what is there.
    size_t drop = std::min(items.size() - limit + shed, items.size());
    items.erase(items.begin(), items.begin() + static_cast<long>(drop));
  }
  items.push_back(item);
}

}  // namespace

std::string extractBrowserSessionID(const Headers& requestHeaders) {
  std::string_view cookies = header(requestHeaders, "Cookie", "cookie");
  // The "=" belongs to the prefix so that a cookie whose longer name merely begins with this one
  // does not match.
  const std::string prefix = fmt::format("{}=", kBrowserSessionCookie);
  while (!cookies.empty()) {
    size_t end = cookies.find(';');
    std::string_view part = cookies.substr(0, end);
    // Steps past the ";" before the part is examined; after the last part the view becomes empty,
    // which ends the loop.
    cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    // The first match wins. An empty value is returned as such and reads the same as no cookie.
    if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
  }
  return {};
}

bool isAPIPath(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return false;
  // Only the decoded path is searched, so "/page?next=/api/x" is not an API call. Most markers
  // need their closing slash: "/v1/users" matches and "/v1" does not, while "/graphql" matches
  // with or without more text.
  std::string path = ToLower(u->path());
  static constexpr std::array<std::string_view, 8> kMarkers = {"/api/",    "/v1/",   "/v2/",   "/v3/",
                                                               "/graphql", "/rest/", "/_api/", "/ajax/"};
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view m) { return containsText(path, m); });
}

bool hasResourceExtension(std::string_view url) {
  // A match in the query counts too: "/page?theme=a.css" is true, so isDocumentRequest then
  // accepts that URL only through its earlier HTML check.
  std::string text = ToLower(url);
  static constexpr std::array<std::string_view, 20> kExtensions = {
      ".js",  ".css", ".png",  ".jpg", ".jpeg", ".gif",  ".svg", ".ico",  ".woff", ".woff2",
      ".ttf", ".eot", ".json", ".xml", ".txt",  ".webp", ".mp4", ".webm", ".mp3",  ".wav"};
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view ext) { return containsText(text, ext); });
}

bool isDocumentRequest(const HTTPLogEntry& entry) {
  std::string contentType(header(entry.ResponseHeaders, "Content-Type", "content-type"));
  // The order of the checks matters: an HTML response is a document even under an API path or with
  // an XMLHttpRequest header, because this test comes before those that refuse.
  if (containsText(contentType, "text/html") || entry.URL.ends_with(".html")) return true;
  if (containsText(contentType, "application/json") || containsText(contentType, "text/json") || isAPIPath(entry.URL)) {
    return false;
  }
  if (ToLower(header(entry.RequestHeaders, "X-Requested-With", "x-requested-with")) == "xmlhttprequest") return false;
  std::string_view accept = header(entry.RequestHeaders, "Accept", "accept");
  bool wantsDocument = !containsText(accept, "application/json") || containsText(accept, "text/html");
  return entry.Method == "GET" && wantsDocument && !hasResourceExtension(entry.URL);
}

std::string normalizeURL(std::string_view url) {
  auto view = parseURL(url);
  if (!view) return std::string(url);
  urls::url u(*view);
  u.remove_fragment();
  std::string_view path = u.encoded_path();
  if (path.size() > 1 && path.ends_with('/')) {
    // The copy is needed because path points into u's own buffer, which set_encoded_path rewrites.
    // One slash goes at most: "/a/" becomes "/a", and "/a//" becomes "/a/".
    std::string trimmed(path.substr(0, path.size() - 1));
    u.set_encoded_path(trimmed);
  }
  return std::string(u.buffer());
}

std::string pageKey(std::string_view url) {
  std::string normalized = normalizeURL(url);
  auto u = parseURL(normalized);
  if (!u || (!u->has_scheme() && !u->has_authority())) return normalized;
  std::string_view path = u->encoded_path();
  if (path.empty()) path = "/";
  if (!u->has_query()) return std::string(path);
  return fmt::format("{}?{}", path, std::string_view(u->encoded_query()));
}

// An empty now is replaced by the system clock here, since calling an empty std::function throws.
PageTracker::PageTracker(int maxSessions, std::chrono::nanoseconds sessionTimeout, Clock now)
    : maxSessions_(maxSessions),
      sessionTimeout_(sessionTimeout),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::unique_ptr<PageTracker> NewPageTracker() { return std::make_unique<PageTracker>(); }

// Null means that the id came from a table entry whose session was removed. The pointer holds only
// while mu_ is held and the session is not erased.
PageTracker::Tracked* PageTracker::lookup(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<std::string> PageTracker::findSessionByURL(std::string_view url) const {
  auto it = urlToSession_.find(pageKey(url));
  if (it == urlToSession_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PageTracker::findSessionByBrowserSession(std::string_view browserSessionID) const {
  // An empty id means the tab is unknown; such ids are never stored, so unknown tabs are not
  // lumped together.
  if (browserSessionID.empty()) return std::nullopt;
  auto it = browserSessionToPage_.find(std::string(browserSessionID));
  if (it == browserSessionToPage_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PageTracker::findMostRecentSession(std::string_view url) const {
  auto origin = originOf(url);
  if (!origin) return std::nullopt;
  const Tracked* best = nullptr;
  for (const auto& [id, tracked] : sessions_) {
    const PageSession& s = tracked.session;
    // Active is set at creation and afterwards changed only by GetActiveSessions, so this goes by
    // the flag as last stored and not by the current time.
    if (!s.Active || tracked.origin != origin) continue;
    // On equal times the newer session wins: it is the likelier owner.
    if (!best || s.LastActivity > best->session.LastActivity ||
        (s.LastActivity == best->session.LastActivity && tracked.seq > best->seq)) {
      best = &tracked;
    }
  }
  if (!best) return std::nullopt;
  return best->session.ID;
}

std::optional<std::string> PageTracker::findSessionForResource(const HTTPLogEntry& entry) const {
  std::string_view referer = header(entry.RequestHeaders, "Referer", "referer");
  if (!referer.empty()) {
    // A known Referer settles the search; the guess by origin is made only when the Referer is
    // absent or leads to no id.
    if (auto id = findSessionByURL(referer)) return id;
  }
  return findMostRecentSession(entry.URL);
}

void PageTracker::TrackHTTPRequest(const HTTPLogEntry& entry) {
  std::string browserSessionID = extractBrowserSessionID(entry.RequestHeaders);
  if (isDocumentRequest(entry)) {
    createOrUpdatePageSession(browserSessionID, entry);
  } else {
    addResourceToSession(entry);
  }
}

void PageTracker::createOrUpdatePageSession(const std::string& browserSessionID, const HTTPLogEntry& entry) {
  Time now = now_();
  std::unique_lock lock(mu_);
  if (auto id = findSessionByBrowserSession(browserSessionID)) {
    // The id may belong to a session that cleanupOldSessions removed. Then the code falls through,
    // opens a new session and points the tab's entry at it.
    if (Tracked* tracked = lookup(*id)) {
      PageSession& s = tracked->session;
      s.URL = entry.URL;
      tracked->origin = originOf(s.URL);
      s.LastActivity = now;
      s.DocumentRequest = std::make_shared<const HTTPLogEntry>(entry);
      appendBounded(s.Navigations, entry, kMaxSessionNavigations, kMaxSessionNavigations / 5);
      // Only the resources start afresh with a navigation; errors, interactions, mutations, their
      // counts, the last timings and StartTime carry over.
      s.Resources.clear();
      // The entry of the previous URL stays, so a late report or Referer naming that page still
      // finds this session.
      urlToSession_[pageKey(entry.URL)] = s.ID;
      return;
    }
  }
  Tracked tracked;
  tracked.seq = ++sessionSeq_;
  PageSession& s = tracked.session;
  s.ID = fmt::format("page-{}", tracked.seq);
  s.URL = entry.URL;
  tracked.origin = originOf(s.URL);
  s.BrowserSession = browserSessionID;
  s.StartTime = s.LastActivity = now;
  s.Active = true;
  s.Navigations = {entry};
  s.DocumentRequest = std::make_shared<const HTTPLogEntry>(entry);
  // Copied before the move below, after which neither tracked nor s may be read.
  std::string id = tracked.session.ID;
  sessions_.emplace(id, std::move(tracked));
  urlToSession_[pageKey(entry.URL)] = id;
  if (!browserSessionID.empty()) browserSessionToPage_[browserSessionID] = id;
  // Runs after the insert, so the new session counts toward the limit: with a limit of 100, the
  // 101st pushes out one.
  cleanupOldSessions();
}

void PageTracker::cleanupOldSessions() {
  // Age is measured from StartTime, not from LastActivity, so a long-lived tab can be removed
  // while still in use. A limit of zero or less removes every session, the new one included.
  while (sessions_.size() > static_cast<size_t>(std::max(maxSessions_, 0))) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const Tracked& t = it->second;
      if (oldest == sessions_.end() || t.session.StartTime < oldest->second.session.StartTime ||
          (t.session.StartTime == oldest->second.session.StartTime && t.seq < oldest->second.seq)) {
        oldest = it;
      }
    }
    // Only the entry of the session's current URL goes; browser-session
    // entries stay, so reports of that tab stay untracked until the tab
    // loads a document again.
    auto key = urlToSession_.find(pageKey(oldest->second.session.URL));
    // A newer session may have taken over the key: if page-1 and page-2 both loaded "/a", the
    // entry names page-2 and must survive the removal of page-1.
    if (key != urlToSession_.end() && key->second == oldest->first) urlToSession_.erase(key);
    sessions_.erase(oldest);
  }
}

void PageTracker::addResourceToSession(const HTTPLogEntry& entry) {
  Time now = now_();
  std::unique_lock lock(mu_);
  auto id = findSessionForResource(entry);
  if (!id) return;
  Tracked* tracked = lookup(*id);
  if (!tracked) return;
  appendBounded(tracked->session.Resources, entry, kMaxSessionResources, kMaxSessionResources / 5);
  // A page that only polls in the background therefore stays active.
  tracked->session.LastActivity = now;
}

// Finds the session for a report, lets attach change it and marks it active. attach runs with mu_
// held, so it must not call the tracker's public methods.
template <typename Attach>
void PageTracker::attachReport(std::string_view browserSessionID, std::string_view url, Attach attach) {
  Time now = now_();
  std::unique_lock lock(mu_);
  auto id = findSessionByBrowserSession(browserSessionID);
  // The URL is tried only when the tab has no entry at all; an entry that names a removed session
  // drops the report instead.
  if (!id) id = findSessionByURL(url);
  if (!id) return;
  Tracked* tracked = lookup(*id);
  if (!tracked) return;
  PageSession& s = tracked->session;
  // A tab's first document request may come before its cookie exists. The first report with an id
  // then ties the tab to the session, so its next document reuses it; a session that already has
  // an id keeps it.
  if (s.BrowserSession.empty() && !browserSessionID.empty()) {
    s.BrowserSession = std::string(browserSessionID);
    browserSessionToPage_[s.BrowserSession] = s.ID;
  }
  attach(s);
  s.LastActivity = now;
}

void PageTracker::TrackError(const FrontendError& record, std::string_view browserSessionID) {
  attachReport(browserSessionID, record.URL,
               [&](PageSession& s) { appendBounded(s.Errors, record, kMaxSessionErrors, kMaxSessionErrors / 5); });
}

void PageTracker::TrackPerformance(const PerformanceMetric& record, std::string_view browserSessionID) {
  // A new object replaces the old one whole, so session copies handed out earlier keep the report
  // they had.
  attachReport(browserSessionID, record.URL,
               [&](PageSession& s) { s.Performance = std::make_shared<const PerformanceMetric>(record); });
}

void PageTracker::TrackInteraction(std::string_view browserSessionID, const InteractionEvent& record) {
  attachReport(browserSessionID, record.URL, [&](PageSession& s) {
    // The count goes on after the list is full: 250 interactions leave a count of 250 and the
    // latest 200 records.
    ++s.InteractionCount;
    appendBounded(s.Interactions, record, kMaxSessionInteractions);
  });
}

void PageTracker::TrackMutation(std::string_view browserSessionID, const MutationEvent& record) {
  attachReport(browserSessionID, record.URL, [&](PageSession& s) {
    ++s.MutationCount;
    appendBounded(s.Mutations, record, kMaxSessionMutations);
  });
}

std::vector<PageSession> PageTracker::GetActiveSessions() {
  Time now = now_();
  // The write lock: the Active flags are stored, and findMostRecentSession
  // relies on them.
  std::unique_lock lock(mu_);
  std::vector<const Tracked*> active;
  for (auto& [id, tracked] : sessions_) {
    // The comparison is strict: with the default timeout, a session idle for exactly 300 seconds
    // is inactive. It stays stored, and new activity makes it active again at the next call.
    tracked.session.Active = now - tracked.session.LastActivity < sessionTimeout_;
    if (tracked.session.Active) active.push_back(&tracked);
  }
  // Creation order reads best, though callers must not rely on any order.
  std::sort(active.begin(), active.end(), [](const Tracked* a, const Tracked* b) { return a->seq < b->seq; });
  std::vector<PageSession> out;
  out.reserve(active.size());
  for (const Tracked* t : active) out.push_back(t->session);
  return out;
}

// Takes only the shared lock and changes nothing, so Active in the copy is as GetActiveSessions
// last left it.
std::optional<PageSession> PageTracker::GetSession(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

void PageTracker::Clear() {
  std::unique_lock lock(mu_);
  sessions_.clear();
  urlToSession_.clear();
  browserSessionToPage_.clear();
  // Restarting the numbers is sound only because the tables are emptied under the same lock; a
  // leftover entry for "page-1" would otherwise lead to the next session of that name.
  sessionSeq_ = 0;
}

}  // namespace zelk::proxy
