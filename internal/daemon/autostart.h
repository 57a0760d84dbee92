// Clients never ask the user to start the daemon. AutoStartClient is a
// Client whose Connect, when no daemon listens on the socket, clears away
// zombie daemons for that path, starts the daemon executable detached (its
// own process group, null standard streams) and polls until it answers. The
// free functions serve the command line, the MCP front end and the overlay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/client.h"

namespace zelk::daemon {

struct AutoStartConfig {
  std::string SocketPath;  // empty means DefaultSocketPath()
  std::string DaemonPath;  // empty: the running executable, or its "-daemon" sibling
  std::chrono::nanoseconds StartTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds RetryInterval = std::chrono::milliseconds(100);
  int MaxRetries = 50;
};

// The defaults above with SocketPath = DefaultSocketPath().
AutoStartConfig DefaultAutoStartConfig();

class AutoStartClient : public Client {
 public:
  explicit AutoStartClient(AutoStartConfig config);

  // Connects, starting the daemon when its socket is missing: "failed to
  // start daemon: ..." when it cannot be started, "timeout waiting for
  // daemon to start" or "max retries exceeded waiting for daemon" when it
  // does not answer in time (the started child then keeps running).
  Result<> Connect() override;
  const AutoStartConfig& Config() const { return config_; }

 private:
  AutoStartConfig config_;
};

std::unique_ptr<AutoStartClient> NewAutoStartClient(AutoStartConfig config);

// Connects to the daemon, starting it when needed; returns the connected
// client.
Result<std::unique_ptr<Client>> EnsureDaemonRunning(const AutoStartConfig& config);
// Polls the client's socket until a daemon answers: an attempt at every
// RetryInterval tick (the first one interval from now), at most MaxRetries
// attempts, within StartTimeout; "timeout waiting for daemon to start" or
// "max retries exceeded waiting for daemon" otherwise, ctx's error when ctx
// ends first, and any connection error other than ErrSocketNotFound at once.
// Never starts a daemon itself.
Result<> WaitForDaemon(Client& client, const AutoStartConfig& config, const Context& ctx);
// Asks the daemon to shut down (empty path: the default); succeeds when no
// daemon listens. Does not wait for the socket to disappear.
Result<> StopDaemon(const std::string& socketPath);
// A 100 ms connection probe (empty path: the default).
bool IsDaemonRunning(const std::string& socketPath);

// Internals, exposed for the resilient client and for tests.

// The executable to start: DaemonPath when set, else selfExe ("" reads
// /proc/self/exe), replaced by selfExe + "-daemon" when that file is a
// trusted executable (IsTrustedExecutable).
Result<std::string> DaemonExecutable(const AutoStartConfig& config, const std::string& selfExe = {});
// Clears zombie daemons of the socket path and starts the daemon with the
// arguments daemon, start, --socket, SocketPath. The caller does not wait
// for the child: one reaper thread per process (it waits on the pidfds of
// all the daemons started, and is stopped and joined at exit) reaps it.
Result<pid_t> StartDaemonProcess(const AutoStartConfig& config, const std::string& selfExe = {});
// EnsureDaemonRunning that gives up with ctx's error when ctx ends.
Result<std::unique_ptr<Client>> EnsureDaemonRunningContext(const AutoStartConfig& config, const Context& ctx);

}  // namespace zelk::daemon
