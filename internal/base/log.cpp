/*
 * Writes timestamped lines to one process-wide descriptor and reports threads ended by an
 * exception. ThreadFailed describes the exception, logs it through Logf and LogLine, then calls
 * the installed handler. The descriptor and the handler are atomics, so either can be swapped
 * while other threads log.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

namespace zelk {
namespace {
std::atomic<int> logFd{2};
}  // namespace

// The previous descriptor comes back still open; closing it is up to the caller.
int SetLogFd(int fd) { return logFd.exchange(fd); }

void LogLine(std::string_view message) {
  int fd = logFd.load();
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n).append(message);
  if (line.back() != '\n') line += '\n';
  // A single write keeps lines whole; retry only what a signal cut short.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace zelk

#include "internal/base/task_log.h"

namespace zelk {
namespace {
std::atomic<ThreadFailureHandler> threadFailureHandler{nullptr};
}  // namespace

void SetThreadFailureHandler(ThreadFailureHandler handler) { threadFailureHandler.store(handler); }

void ThreadFailed(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    // Formatting can throw, and an exception leaving this noexcept function would end the process
    // before the handler ran.
    Logf("{} ended by an exception: {}", what, DescribeException(e));
  } catch (...) {
    // The log line is lost; the handler still runs.
  }
  if (auto h = threadFailureHandler.load()) h();
}

std::string DescribeException(const std::exception_ptr& e) {
  try {
    // Rethrowing gives access to the exception's type; e must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zelk
