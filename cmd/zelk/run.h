// `zelk run`: the PTY wrapper. It starts a command on a new pseudo-terminal
// and sits between the user's terminal and it: keys go to the child, the
// child's output goes through the activity monitor (and, with the overlay,
// the protected writer that keeps the bottom row for the status line) to the
// terminal, a control server types page events into the child, and the
// daemon learns the control socket and the child's activity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zelk::cli {

// The wrapper's settings, read from the words before the command.
struct RunOptions {
  bool showIndicator = true;
  bool useTermOverlay = true;
  std::string overlaySocketPath;
  // The root --socket option: the daemon's socket (empty for the default).
  std::string daemonSocket;
  // -h, --help or help before the command.
  bool help = false;
  // The command and its arguments, untouched.
  std::vector<std::string> command;
};

// Only the words before the command are the wrapper's own: --no-indicator,
// --no-overlay, --overlay-socket PATH, -h, --help and help; "--" ends them.
// The first other word is the command, and it and everything after it are
// the child's (zelk run npm help runs npm help).
RunOptions ParseRunWords(const std::vector<std::string>& words);

// The word unchanged when no shell would read it specially, else in single
// quotes with each single quote written as '\''.
std::string ShellQuote(std::string_view word);

// The child's program and arguments: name itself when it is found on the
// search path (or is a path), else $SHELL (or /bin/sh) -ic with the quoted
// command line, so that aliases and functions of the user's shell run.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  bool viaShell = false;
};
ChildCommand CommandWithArgs(const std::string& name, const std::vector<std::string>& args);

// The action of `zelk run`: returns the process's exit status. helpText is
// the run command's help, shown for -h, --help and help.
int RunCommand(const std::vector<std::string>& words, const std::string& daemonSocket, const std::string& helpText);

}  // namespace zelk::cli
