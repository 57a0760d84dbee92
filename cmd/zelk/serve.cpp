#include "cmd/zelk/serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "cmd/zelk/cli.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signal_waiter.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/socket.h"
#include "internal/mcp/server.h"
#include "internal/tools/daemon_tools.h"

namespace zelk::cli {

using namespace std::chrono_literals;

int RunServe(const std::string& socketOption, bool legacy) {
  if (legacy) {
    fmt::print(stderr, "Error: the legacy MCP server is not available in this build yet\n");
    return 1;
  }
  return RunDaemonClient(daemon::SocketPathOrDefault(socketOption));
}

int RunDaemonClient(const std::string& socketPath) {
  // Blocked before any thread starts, so that only the waiter below takes
  // them; a second signal during shutdown stays pending and does nothing.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
