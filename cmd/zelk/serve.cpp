#include "cmd/zelk/serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cmd/zelk/cli.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signal_waiter.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/socket.h"
#include "internal/mcp/server.h"
#include "internal/process/manager.h"
#include "internal/proxy/manager.h"
#include "internal/tools/daemon_tools.h"
#include "internal/tools/legacy_tools.h"

namespace zelk::cli {

namespace {

// SIGINT and SIGTERM, blocked before any thread starts, so that only the
// server's signal waiter takes them; a second signal during shutdown stays
// pending and does nothing.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace

using namespace std::chrono_literals;

int RunServe(const std::string& socketOption, bool legacy) {
  if (legacy) return RunLegacyServer();
  return RunDaemonClient(daemon::SocketPathOrDefault(socketOption));
}

int RunLegacyServer() {
  sigset_t stopSignals = blockStopSignals();

  auto [serving, cancel] = Context::WithCancel(Context::Background());

  process::ManagerConfig pmConfig;
  pmConfig.DefaultTimeout = 0s;
  pmConfig.MaxOutputBuffer = 262144;
  pmConfig.GracefulTimeout = 5s;
  auto processes = process::NewProcessManager(pmConfig);
  proxy::ProxyManager proxies;
  tools::LegacyTools legacyTools(*processes, proxies);

  // Declared after the managers, so its destructor joins the tool calls
  // still running before the managers they use go.
  mcp::Server server(mcp::ServerInfo{std::string(kProgramName), std::string(kProgramVersion),
                                     std::string(kLegacyInstructions)});
  tools::RegisterProcessTools(server, legacyTools);
  tools::RegisterLegacyDetect(server, legacyTools);
  tools::RegisterProxyTools(server, legacyTools);

  // Stops everything this server started once serving ends, however it
  // ends: the children live in process groups of their own, so nothing
  // else would stop them.
  std::thread shutdownTask([&processes, &proxies, serving] {
    serving.Wait();
    Logf("Shutdown signal received, stopping all processes and proxies...");
    // Each gets its own bound: a child that ignores SIGTERM takes the
    // processes' two seconds, not the proxies' too.
    {
      auto [deadline, cancelDeadline] = Context::WithTimeout(Context::Background(), 2s);
      if (auto r = processes->Shutdown(deadline); !r) Logf("Process manager shutdown error: {}", r.error());
    }
    {
      auto [deadline, cancelDeadline] = Context::WithTimeout(Context::Background(), 2s);
      if (auto r = proxies.Shutdown(deadline); !r) Logf("Proxy manager shutdown error: {}", r.error());
    }
  });
  auto stopEverything = [&, cancel = cancel] {
    cancel();
    shutdownTask.join();
  };

  auto waiter = SignalWaiter::Start(stopSignals, [cancel](int) { cancel(); });
  if (!waiter) {
    Logf("Server error: {}", waiter.error());
    stopEverything();
    return 1;
  }

  SetLogFd(2);
  Logf("Starting {} v{} (legacy mode)", kProgramName, kProgramVersion);
  auto served = server.Serve(serving, 0, 1);
  if (!served && !serving.Done()) {
    Logf("Server error: {}", served.error());
    stopEverything();
    return 1;
  }
  Logf("Server shutdown complete");
  stopEverything();
  return 0;
}

int RunDaemonClient(const std::string& socketPath) {
  sigset_t stopSignals = blockStopSignals();

  auto [serving, cancel] = Context::WithCancel(Context::Background());

  daemon::AutoStartConfig config;
  config.SocketPath = socketPath;
  config.StartTimeout = 5s;
  config.RetryInterval = 100ms;
  config.MaxRetries = 50;
  tools::DaemonTools dt(config);

  mcp::Server server(mcp::ServerInfo{std::string(kProgramName), std::string(kProgramVersion),
                                     std::string(kDaemonInstructions)});
  tools::RegisterDaemonTools(server, dt);
  tools::RegisterDaemonManagementTool(server, dt);

  auto waiter = SignalWaiter::Start(stopSignals, [cancel](int) {
    Logf("MCP client shutdown signal received...");
    cancel();
  });
  if (!waiter) {
    Logf("Server error: {}", waiter.error());
    return 1;
  }

  SetLogFd(2);
  Logf("Starting {} v{} (daemon mode)", kProgramName, kProgramVersion);
  auto served = server.Serve(serving, 0, 1);
  if (!served && !serving.Done()) {
    Logf("Server error: {}", served.error());
    return 1;
  }
  Logf("MCP client shutdown complete");
  dt.Close();
  cancel();
  return 0;
}

}  // namespace zelk::cli
