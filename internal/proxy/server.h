// The reverse proxy a developer opens instead of the web app's dev server.
//
// A ProxyServer forwards every request to the target (HTTP and WebSocket),
// records each exchange in its TrafficLogger, groups it into page sessions,
// and passes responses through the rewriting step that keeps the browser on
// the proxy and injects the page bundle into HTML. HTML bodies are held whole
// (rewriting needs them); every other body streams through, with only its
// first bytes kept for the log. The path /__korvane_metrics is the proxy's
// own (the pages' metrics channel).
//
// Each server runs its own event loop on one thread, with a small pool for
// page rewriting, so one busy proxy does not slow another; Boost stays out
// of this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/proxy/notifier.h"
#include "internal/proxy/page_tracker.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::proxy {

inline constexpr std::string_view kMetricsPath = "/__korvane_metrics";

// Set to "1" (or "true") to listen on all interfaces instead of loopback.
inline constexpr const char* kListenAllEnv = "ZELK_PROXY_LISTEN_ALL";
// The largest HTML page, in bytes, that the proxy rewrites and instruments
// when the config does not say; larger pages pass unchanged.
inline constexpr const char* kMaxPageSizeEnv = "ZELK_PROXY_MAX_PAGE_SIZE";
inline constexpr size_t kDefaultMaxPageSize = 16 * 1024 * 1024;

struct ProxyConfig {
  std::string ID{};
  std::string TargetURL{};
  int ListenPort = 0;  // 0: the system chooses; negative: DefaultPortForURL
  int MaxLogSize = 0;  // zero or less: 1000
  bool AutoRestart = false;
  std::string Path{};
  // How long the target may take to start answering a request before the
  // browser gets a 502; long enough for slow dev-server compiles.
  std::chrono::milliseconds ResponseHeaderTimeout{std::chrono::minutes(2)};
  // HTML pages up to this many bytes (decoded) are rewritten and get the
  // bundle; larger ones pass unchanged. 0: kMaxPageSizeEnv, else
  // kDefaultMaxPageSize.
  size_t MaxPageSize = 0;
  // How many image files (screenshots, sketches) pages may make this proxy
  // keep, and their total bytes; the oldest go first. 0: kMaxCapturesEnv
  // and kMaxCaptureBytesEnv, else their defaults (capture_store.h).
  int64_t MaxCaptures = 0;
  int64_t MaxCaptureBytes = 0;
  // How long a body may go without a byte moving, from the target or to the
  // browser (or from the browser, for a request body), before the exchange
  // is cut.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  // How long a browser connection may take to send a request's header,
  // counted from its opening or from the end of its previous answer; an idle
  // kept-alive connection is closed after it.
  std::chrono::milliseconds KeepAliveTimeout{std::chrono::seconds(60)};
  // How long the target may take to answer a WebSocket upgrade.
  std::chrono::milliseconds UpgradeTimeout{std::chrono::seconds(30)};
  // How long Stop lets responses in flight finish before it closes their
  // connections.
  std::chrono::milliseconds StopGracePeriod{std::chrono::seconds(2)};
  // Runs in the page rewriting step, so tests can make that step fail.
  std::function<void()> RewriteHookForTest{};
};

struct ProxyStats {
  std::string ID;
  std::string TargetURL;
  std::string ListenAddr;
  std::string Path;
  bool Running = false;
  std::chrono::nanoseconds Uptime{0};
  int64_t TotalRequests = 0;
  LoggerStats LoggerStats_;
  std::string LastError;
  int RestartCount = 0;
  bool AutoRestart = false;
  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProxyStats::ID), Field("target_url", &ProxyStats::TargetURL),
      Field("listen_addr", &ProxyStats::ListenAddr), Field("path", &ProxyStats::Path, kOmitEmpty),
      Field("running", &ProxyStats::Running), Field("uptime", &ProxyStats::Uptime),
      Field("total_requests", &ProxyStats::TotalRequests), Field("logger_stats", &ProxyStats::LoggerStats_),
      Field("last_error", &ProxyStats::LastError, kOmitEmpty), Field("restart_count", &ProxyStats::RestartCount),
      Field("auto_restart", &ProxyStats::AutoRestart));
};

// Hands one execution result from the page that answers first to the
// caller waiting for it.
class ExecQueue {
 public:
  struct Outcome {
    std::optional<ExecutionResult> result;  // nullopt: timed out or closed
    bool timedOut = false;
  };
  // Delivers the result unless one was delivered or the queue closed;
  // never blocks.
  bool Put(ExecutionResult result);
  void Close();
  Outcome Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExecutionResult> result_;
  bool closed_ = false;
};

struct Execution {
  std::string ID;
  std::shared_ptr<ExecQueue> Queue;
};

// The same target URL always gets the same port, in 10000..59999.
int DefaultPortForURL(std::string_view targetURL);

class ProxyServer {
 public:
  struct Impl;
  explicit ProxyServer(std::unique_ptr<Impl> impl);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens and serves; fails with "proxy server already running" or a
  // listen error. A busy port falls back to one the system chooses, so read
  // ListenAddr afterwards.
  Result<> Start(const Context& ctx);
  // Stops accepting and waits for requests in flight until ctx ends.
  // Upgraded connections (WebSockets) are left alone.
  Result<> Stop(const Context& ctx);
  // Removes the image files pages made this proxy write (earlier runs under
  // its id included) and refuses further ones; for a stop that is final,
  // not for one after which the proxy is to come back.
  void RemoveCaptures();

  bool IsRunning() const;
  const std::string& ID() const;
  std::string TargetURL() const;
  // ":" and the port before the first start, then the listener's address.
  std::string ListenAddr() const;
  const std::string& Path() const;
  TrafficLogger* Logger() const;
  proxy::PageTracker* PageTracker() const;
  // Done once the proxy first serves.
  Context Ready() const;
  ProxyStats Stats() const;
  proxy::OverlayNotifier* OverlayNotifier() const;
  void SetOverlayEndpoint(std::string endpoint);

  // Sends code to every connected page; the first page to answer fills the
  // queue. Fails with "no connected clients" when no page is connected.
  Result<Execution> ExecuteJavaScript(const std::string& code);
  // Shows a toast in every connected page; returns how many pages got it,
  // or "no connected clients".
  Result<int> BroadcastToast(const std::string& kind, const std::string& title, const std::string& message,
                             int duration);
  // Tells every connected page whether the AI tool is working; returns how
  // many pages got it.
  int BroadcastActivityState(bool active);

  // Breaks the listener the way a failing network would, so tests can watch
  // the automatic restart.
  void BreakListenerForTest();

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets the C allocator up for proxy traffic; call once, early, in a process
// that runs proxies. Pages pass through as buffers of a few hundred KiB,
// allocated and freed on every request: by default glibc maps each one
// afresh or trims the heap after it, and the page faults that follow made a
// proxied page cost five times the CPU.
void TuneAllocator();

// Parses the target ("invalid target URL: %w") and prepares the server;
// nothing listens until Start.
Result<std::unique_ptr<ProxyServer>> NewProxyServer(const ProxyConfig& config);

}  // namespace zelk::proxy
