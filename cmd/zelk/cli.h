// The command tree: root, serve, run, daemon (start, stop, restart, status,
// info), up, and the parser's help, completion and version extras.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zelk::cli {

inline constexpr std::string_view kProgramName = "zelk";
inline constexpr std::string_view kProgramVersion = "0.5.1";

// Parses the arguments (argv without the program name) and runs the chosen
// command; returns the process's exit status.
int Run(const std::vector<std::string>& args);

// Whole seconds (rounded) as hours, minutes and seconds: 0s, 12s, 4m0s,
// 1h2m3s; a higher unit brings every lower one. The daemon info uptime.
std::string FormatHMS(std::chrono::nanoseconds d);

// True when the descriptor's status can be read and it is a character device.
bool IsTerminal(int fd);

}  // namespace zelk::cli
