// The command tree: root, serve, run, daemon (start, stop, restart, status,
// info), up, and the parser's help, completion and version extras.
#pragma once

#include <string>
#include <vector>

namespace zelk::cli {

inline constexpr std::string_view kProgramName = "zelk";
inline constexpr std::string_view kProgramVersion = "0.5.1";

// Set to 1 (or true, yes, on), it has `zelk daemon start` keep its state
// file as --persist does; daemons started by `up` or by a client's
// auto-start inherit it from the client's environment.
inline constexpr std::string_view kPersistEnv = "ZELK_PERSIST";

// Parses the arguments (argv without the program name) and runs the chosen
// command; returns the process's exit status.
int Run(const std::vector<std::string>& args);

// True when the descriptor's status can be read and it is a character device.
bool IsTerminal(int fd);

}  // namespace zelk::cli
