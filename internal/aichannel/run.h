// Running one tool to completion under a deadline: its input written and
// its output read at the same time (no pipe deadlock), its output capped,
// and its whole process group killed when the deadline passes or the caller
// cancels.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/process/pty.h"

namespace zelk::aichannel {

struct ToolRun {
  std::string Command;  // a path or a name on $PATH
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to this process's environment; they win
  // Written to the tool's standard input, which then ends; without it the
  // tool's standard input is /dev/null.
  bool HasInput = false;
  std::string Input;
  bool OnPTY = false;  // standard output and error on a new pseudo-terminal
};

struct ToolResult {
  process::ExitStatus Status;
  std::string Stdout;  // the terminal's output in PTY mode
  std::string Stderr;
  bool Ended = false;  // the deadline passed or the context ended first: the group was killed
};

// The file a command names, as process::LookPath finds it; a path must be an
// executable file.
Result<std::string> lookPath(const std::string& file);

// This process's environment with the overrides applied: an override
// replaces an inherited variable of the same name.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& overrides);

// Starts the tool and waits for it. A start failure is an error (PTY mode
// wraps it as "failed to start PTY: %w"); a tool that ran reports its status.
Result<ToolResult> runTool(const Context& ctx, const ToolRun& run);

}  // namespace zelk::aichannel
