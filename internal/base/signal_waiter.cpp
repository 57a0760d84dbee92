#include "internal/base/signal_waiter.h"

#include <pthread.h>

#include <system_error>

namespace zelk {

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::Start(const sigset_t& signals, std::function<void(int)> onSignal) {
  std::unique_ptr<SignalWaiter> w(new SignalWaiter());
  w->signals_ = signals;
  try {
    w->thread_ = std::thread([self = w.get(), onSignal = std::move(onSignal)] {
      int sig = 0;
      if (sigwait(&self->signals_, &sig) != 0) return;
      if (!self->stopping_.load()) onSignal(sig);
    });
  } catch (const std::system_error& e) {
    return Fail("cannot start the signal waiter: {}", e.what());
  }
  return w;
}

SignalWaiter::~SignalWaiter() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes the sigwait with one of its own signals, sent to that thread
  // alone: blocked everywhere, it can reach nothing else. If a real signal
  // got there first, this one stays pending, as a second signal would.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&signals_, sig) == 1) {
      pthread_kill(thread_.native_handle(), sig);
      break;
    }
  }
  thread_.join();
}

}  // namespace zelk
