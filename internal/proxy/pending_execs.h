// The executions of JavaScript sent to pages that wait for an answer: the
// channel's reader (metrics_messages.cpp) hands an answer to its waiter, and
// the connections (metrics.cpp) register executions and drop the ones whose
// pages went away.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/proxy/server.h"

namespace zelk::proxy {

// Executions waiting for a page's answer, by id, with the connections that
// were sent the code. The queue is the caller's: the entry goes when the
// caller lets go of it (its wait ended, answered or not), when an answer
// comes, or when every page that got the code has gone away.
struct PendingExecs {
  struct Entry {
    std::weak_ptr<ExecQueue> queue;
    std::set<std::string> conns;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

}  // namespace zelk::proxy
