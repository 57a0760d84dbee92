// Completion handlers for tasks spawned on an event loop. A task spawned
// with asio::detached loses the exception that ended it; these log it, so
// every task has an owner that says how it ended.
#pragma once

#include <exception>
#include <string>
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

}  // namespace zelk
