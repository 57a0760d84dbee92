// ThreadGroup: the owner of threads that each run one blocking task. Where a
// task is blocking code (a daemon request, a tool call, a ping) it gets a
// thread of its own, and that thread belongs to a group whose owner joins
// it: no thread of ours is detached. A task that can outlive the code that
// started it is told to stop through a Context; the group then waits for it
// to return rather than leaving it to run on alone.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace zelk {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Joins every thread of the group (Wait).
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a new thread of the group. Threads whose task has returned
  // are joined here too, so a long-lived group holds only running ones.
  // Fails, with nothing started, when the system gives no thread.
  Result<> Go(std::function<void()> fn);

  // Joins every thread of the group, those started while it waits included.
  // Never call it from a thread of the group.
  void Wait();

 private:
  struct Member {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::list<Member> members_;
};

}  // namespace zelk
