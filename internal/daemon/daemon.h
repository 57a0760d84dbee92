// The daemon: the long-lived server behind the Unix socket that owns the
// shared state (managed processes, proxies, the overlay endpoint) and
// answers wire-protocol commands from any number of clients.
//
// Life: New (no socket) -> Start (socket and PID file, accept task) -> Stop
// (token cancelled, connections closed, managers shut down, files removed).
// Stop does not end the process; the hosting command decides that.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/process/manager_config.h"

namespace zelk::process {
class ProcessManager;
}
namespace zelk::proxy {
class ProxyManager;
}

namespace zelk::daemon {

class StateManager;

struct DaemonConfig {
  std::string SocketPath;  // empty means DefaultSocketPath()
  process::ManagerConfig ProcessConfig;
  int MaxClients = 0;  // 0 or less: no limit
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::string OverlayEndpoint;
  // Keep proxies and the overlay endpoint in a state file and bring them
  // back at the next start. StatePath empty: DefaultStatePath().
  bool EnableStatePersistence = false;
  std::string StatePath;
  // How long PROXY EXEC waits for a page to answer; 0 or less means 30 s.
  std::chrono::nanoseconds ExecTimeout{std::chrono::seconds(30)};
};

struct ProcessInfo {
  int64_t Active = 0;
  int64_t TotalStarted = 0;
  int64_t TotalFailed = 0;
  static constexpr auto kFields = std::make_tuple(Field("active", &ProcessInfo::Active),
                                                  Field("total_started", &ProcessInfo::TotalStarted),
                                                  Field("total_failed", &ProcessInfo::TotalFailed));
};

struct ProxyInfo {
  int64_t Active = 0;
  int64_t TotalStarted = 0;
  static constexpr auto kFields =
      std::make_tuple(Field("active", &ProxyInfo::Active), Field("total_started", &ProxyInfo::TotalStarted));
};

struct DaemonInfo {
  std::string Version;
  std::string SocketPath;
  int64_t Uptime = 0;  // nanoseconds
  int64_t ClientCount = 0;
  daemon::ProcessInfo ProcessInfo;
  daemon::ProxyInfo ProxyInfo;
  static constexpr auto kFields = std::make_tuple(
      Field("version", &DaemonInfo::Version), Field("socket_path", &DaemonInfo::SocketPath),
      Field("uptime", &DaemonInfo::Uptime), Field("client_count", &DaemonInfo::ClientCount),
      Field("process_info", &DaemonInfo::ProcessInfo), Field("proxy_info", &DaemonInfo::ProxyInfo));
};

inline constexpr std::string_view kDaemonVersion = "0.1.0";

class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Fails with "daemon already shutdown" after Stop, or with the socket's
  // error (ErrDaemonRunning when another daemon answers on the path).
  Result<> Start();
  // Stops within ctx's deadline; a second call returns at once.
  Result<> Stop(const Context& ctx);
  // Blocks until the daemon has stopped (by Stop or by a SHUTDOWN command)
  // and every task has ended.
  void Wait();
  // Cancelled when the daemon begins to stop.
  Context Token() const;

  DaemonInfo Info() const;
  // The daemon's one process manager, built in New from
  // DaemonConfig::ProcessConfig and shut down by Stop.
  process::ProcessManager& ProcessManager() const;
  // The daemon's one proxy manager, empty at New; Stop shuts it down before
  // the processes, so proxies stop forwarding before their targets go.
  proxy::ProxyManager& ProxyManager() const;
  // The overlay control socket that proxies post page events to; empty when
  // unset.
  std::string OverlayEndpoint() const;
  // Stores the endpoint (empty unsets it) and hands it to the overlay
  // notifier of every proxy.
  void SetOverlayEndpoint(std::string endpoint);
  const DaemonConfig& Config() const;
  // The state file's manager, or null without EnableStatePersistence.
  daemon::StateManager* StateManager() const;

  struct Impl;

 private:
  friend std::unique_ptr<Daemon> New(DaemonConfig config);
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a daemon; does not touch the socket.
std::unique_ptr<Daemon> New(DaemonConfig config);

}  // namespace zelk::daemon
