// The process-wide logger: one line per message on standard error (or the
// sink set with SetLogSink), prefixed with the local time as
// "YYYY/MM/DD HH:MM:SS ". Each line is written with a single call so lines
// from concurrent threads never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace zelk {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects the log to a file descriptor (-1 discards it); returns the
// previous descriptor. Standard error (2) is the default.
int SetLogFd(int fd);

}  // namespace zelk
