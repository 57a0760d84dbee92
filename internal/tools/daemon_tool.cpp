// The `daemon` tool: look at and control the background daemon. It shares
// DaemonTools with the other tools, so stopping the daemon drops their
// connection too; their next call starts a new daemon.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/tools/daemon_tools.h"

namespace zelk::tools {

// Compares the action as written, so case counts. The status and stop branches only probe the
// socket and never call ensureConnected, so they cannot start a daemon. The info, start and
// restart branches do call it and may start one.
Result<DaemonOutput> DaemonTools::Daemon(const Context& ctx, const DaemonInput& in) {
  const std::string path = SocketPath();
  DaemonOutput out;
  out.SocketPath = path;
  if (in.Action == "status") {
    out.Running = daemon::IsDaemonRunning(path);
    out.Message = out.Running ? "Daemon is running" : "Daemon is not running";
    return out;
  }
  if (in.Action == "info") {
    auto client = ensureConnected(ctx);
    if (!client) return Fail("daemon not running: {}", client.error());
    auto info = (*client)->Info(ctx);
    if (!info) return Fail("failed to get info: {}", info.error());
    out.Running = true;
    out.Version = info->Version;
    out.Uptime = FormatDurationOneDecimal(Nanos(info->Uptime));
    out.ClientCount = info->ClientCount;
    out.ProcessInfo = info->ProcessInfo;
    out.ProxyInfo = info->ProxyInfo;
    return out;
  }
  if (in.Action == "start") {
    if (daemon::IsDaemonRunning(path)) {
      out.Message = "Daemon is already running";
    } else {
      if (auto client = ensureConnected(ctx); !client) return Fail("failed to start daemon: {}", client.error());
      out.Message = "Daemon started successfully";
    }
    out.Running = true;
    out.Success = true;
    return out;
  }
  if (in.Action == "stop") {
    if (daemon::IsDaemonRunning(path)) {
      if (auto r = daemon::StopDaemon(path); !r) return Fail("failed to stop daemon: {}", r.error());
      // Closed only after StopDaemon succeeded: when stopping fails, the return above leaves the
      // shared connection in place for the other tools.
      Close();
      out.Message = "Daemon stopped successfully";
    } else {
      out.Message = "Daemon is not running";
    }
    // Also set when no daemon was running, so stopping twice is a success both times and only the
    // message differs.
    out.Success = true;
    return out;
  }
  if (in.Action == "restart") {
    if (daemon::IsDaemonRunning(path)) {
      if (auto r = daemon::StopDaemon(path); !r) return Fail("failed to stop daemon: {}", r.error());
      Close();
      // The old daemon removes its socket last; connecting before that would
      // reach the daemon that is going away.
      for (int i = 0; i < 50 && daemon::IsDaemonRunning(path) && !ctx.Done(); ++i) {
        // Fifty waits of 100 ms bound the polling at about 5 seconds plus the time of the checks.
        // A cancelled ctx ends it sooner.
        ctx.WaitFor(std::chrono::milliseconds(100));
      }
    }
    // Reached directly when no daemon was running, in which case restart is the same as start.
    if (auto client = ensureConnected(ctx); !client) return Fail("failed to start daemon: {}", client.error());
    out.Running = true;
    out.Success = true;
    out.Message = "Daemon restarted successfully";
    return out;
  }
  // An empty action ends here too, because this tool has no default action.
  return Fail("unknown action {}. Use: status, info, start, stop, restart", Quote(in.Action));
}

void RegisterDaemonManagementTool(mcp::Server& server, DaemonTools& dt) {
  // The handler keeps a reference to dt, not a copy, so dt has to live as long as the server can
  // call the tool.
  server.AddTool(mcp::MakeTool<DaemonInput, DaemonOutput>(
      std::string(kToolDaemon), kDaemonDescription,
      [&dt](const Context& ctx, const DaemonInput& in) { return dt.Daemon(ctx, in); }));
}

}  // namespace zelk::tools
