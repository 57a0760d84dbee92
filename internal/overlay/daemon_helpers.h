// The overlay's daemon side: the status poller that feeds the status row
// every 2 s (it never starts a daemon), and the helpers behind the menu's
// actions (a process's output, connecting, a bash command, scripts and
// proxies). Every call opens its own client, uses it and closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/overlay/actions.h"
#include "internal/overlay/term_overlay.h"

namespace zelk::overlay {

// "850ms", "2.5s", "1.5m", "1.0h" as the daemon writes runtimes; zero when
// the text is none of these.
std::chrono::milliseconds ParseRuntime(const std::string& text);

class StatusFetcher {
 public:
  // An empty socket path is the daemon's default.
  StatusFetcher(std::string socketPath, Overlay& overlay, std::chrono::nanoseconds interval);
  ~StatusFetcher() { Stop(); }
  StatusFetcher(const StatusFetcher&) = delete;
  StatusFetcher& operator=(const StatusFetcher&) = delete;

  // Polls at once, then every interval until Stop.
  void Start();
  void Stop();
  // One poll now, on the caller's thread.
  void Refresh() { fetchStatus(); }
  // One poll as soon as the poller's thread can make it; returns at once.
  void RefreshSoon();
  // The snapshot one poll makes, without handing it to the overlay.
  Status Fetch();

 private:
  void fetchStatus();

  const std::string socketPath_;
  Overlay& overlay_;
  const std::chrono::nanoseconds interval_;
  std::mutex fetchMu_;  // one poll at a time (the ticker's and Refresh)
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool soon_ = false;
  std::thread thread_;
};

class DaemonOutputFetcher final : public ProcessOutputFetcher {
 public:
  explicit DaemonOutputFetcher(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  Result<std::string> GetProcessOutput(const std::string& processID, int tailLines) override;

 private:
  std::string socketPath_;
};

class DaemonConnectorImpl final : public DaemonConnector {
 public:
  explicit DaemonConnectorImpl(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  Result<> Connect() override;
  bool IsConnected() override;

 private:
  std::string socketPath_;
};

class DaemonBashRunner final : public BashRunner {
 public:
  explicit DaemonBashRunner(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  // Runs sh -c command as the background process "bash-<unix time>-<n>".
  Result<std::string> RunBashCommand(const std::string& command) override;

 private:
  std::string socketPath_;
  std::atomic<int64_t> counter_{0};
};

class DaemonActionsImpl final : public DaemonActions {
 public:
  explicit DaemonActionsImpl(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  Result<std::vector<std::string>> DetectScripts() override;
  Result<std::string> RunScript(const std::string& script) override;
  Result<std::string> StartProxy(const std::string& targetURL) override;
  Result<> StopProxy(const std::string& proxyID) override;

 private:
  std::string socketPath_;
};

// The wrapper's working directory, or "." when it cannot be read.
std::string WorkingDirectory();

}  // namespace zelk::overlay
