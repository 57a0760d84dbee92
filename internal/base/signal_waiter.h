// SignalWaiter: the thread that takes a process's stop signals. The process
// blocks the signals in every thread before it starts any (so that they
// inherit the mask); the waiter's thread alone takes them, with sigwait, and
// hands the first one to a callback. Its owner ends the wait and joins the
// thread when it has no more use for it, signal or not.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/error.h"

namespace zelk {

class SignalWaiter {
 public:
  // Starts waiting for any of the signals, which the calling thread must
  // have blocked; onSignal runs once, on the waiter's thread, with the first
  // one that arrives.
  static Result<std::unique_ptr<SignalWaiter>> Start(const sigset_t& signals, std::function<void(int)> onSignal);

  // Ends the wait (onSignal no longer starts; one that has started is
  // waited for) and joins the thread. A signal that arrives later stays pending and does nothing.
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  SignalWaiter() = default;

  sigset_t signals_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zelk
