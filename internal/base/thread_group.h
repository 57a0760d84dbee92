// ThreadGroup: the owner of threads that each run one blocking task. Where a
// task is blocking code (a daemon request, a tool call, a ping) it gets a
// thread of its own, and that thread belongs to a group whose owner joins
// it: no thread of ours is detached. A task that can outlive the code that
// started it is told to stop through a Context; the group then waits for it
// to return rather than leaving it to run on alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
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

  // Waits until every task of the group has returned, or ctx ends; returns
  // ctx's error in the second case, leaving the running threads to the
  // owner's last Wait (the destructor). Finished threads are joined.
  Result<> Wait(const Context& ctx);

 private:
  struct Member {
    std::thread thread;
    bool done = false;
  };
  // Joins and removes the members whose task has returned; mu_ is held.
  std::vector<std::thread> takeFinished();

  std::mutex mu_;
  std::condition_variable memberDone_;
  std::list<Member> members_;
};

}  // namespace zelk
