// The MCP front end: `zelk serve`, and `zelk` itself when its standard input
// is not a terminal. In daemon mode the tools forward every operation to the
// background daemon (started on the first call that needs it), so processes
// and proxies outlive the session; in legacy mode (--legacy) they act on
// managers this process owns, and everything stops with the server. Standard output carries only protocol
// messages; the log goes to standard error.
#pragma once

#include <string>

namespace zelk::cli {

inline constexpr std::string_view kDaemonInstructions =
    "Development tool server for project detection, process management, and reverse proxy with traffic "
    "logging.\n\nUses a background daemon for persistent state across connections:\n- Processes and proxies survive "
    "client disconnections\n- State is shared across multiple MCP clients\n- Auto-starts daemon if not "
    "running\n\nAvailable tools:\n- detect: Detect project type and available scripts\n- run: Run scripts or raw "
    "commands (background/foreground modes)\n- proc: Manage processes (status, output, stop, list, cleanup_port)\n- "
    "proxy: Reverse proxy with traffic logging and JS instrumentation\n- proxylog: Query proxy traffic logs\n- "
    "currentpage: View active page sessions\n- daemon: Manage the background daemon service";

inline constexpr std::string_view kLegacyInstructions =
    "Development tool server for project detection, process management, and reverse proxy with traffic "
    "logging. Running in legacy mode - state will be lost when server stops.";

// Chooses the mode: legacy when asked, else daemon mode on socketOption (the
// --socket value; empty means the default path). Returns the exit status.
int RunServe(const std::string& socketOption, bool legacy);

// Serves MCP over standard input and output until the input ends or SIGINT
// or SIGTERM arrives (status 0); a serving failure is logged and gives
// status 1. The daemon and everything it runs are left alone.
int RunDaemonClient(const std::string& socketPath);

// Serves the tools in-process (legacy mode) on a process manager and a
// proxy manager of its own, until the input ends or SIGINT or SIGTERM
// arrives; then stops every process and proxy it started (within 2 s) before
// it returns, also after a serving failure (status 1).
int RunLegacyServer();

}  // namespace zelk::cli
