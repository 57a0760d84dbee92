// Completion handlers for tasks spawned on an event loop. A task spawned
// with asio::detached loses the exception that ended it; these log it, so
// every task has an owner that says how it ended.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/log.h"

namespace zelk {

// The text of a caught exception: what(), or "unknown exception".
std::string DescribeException(const std::exception_ptr& e);

// Logs "<what> ended by an exception: <text>" when the task threw.
inline auto LogIfThrown(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) Logf("{} ended by an exception: {}", what, DescribeException(e));
  };
}

// What a program does when one of its threads ended by an exception (a
// program that changed the terminal ends cleanly and gives it back); the
// default does nothing beyond the log line.
using ThreadFailureHandler = void (*)();
void SetThreadFailureHandler(ThreadFailureHandler handler);
// Logs "<what> ended by an exception: <text>" and calls the handler.
void ThreadFailed(std::string_view what, const std::exception_ptr& e) noexcept;

// Runs a thread's whole body: an exception that escapes it is reported by
// ThreadFailed instead of ending the process through std::terminate.
template <typename F>
void GuardThread(std::string_view what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    ThreadFailed(what, std::current_exception());
  }
}

}  // namespace zelk
