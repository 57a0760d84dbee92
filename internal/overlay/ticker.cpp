/*
 * Runs tick_ on its own thread, waiting on a condition variable between deadlines so that Stop can
 * wake it early.
 */
#include "internal/overlay/ticker.h"

#include <utility>

#include "internal/base/task_log.h"

namespace zelk::overlay {

Ticker::Ticker(std::chrono::nanoseconds period, std::function<void()> tick)
    : period_(period), tick_(std::move(tick)), thread_([this] { GuardThread("ticker", [this] { run(); }); }) {}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Ticker::run() {
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    // Unlocked during the tick, so that Stop can set stop_ meanwhile.
    lock.unlock();
    tick_();
    lock.lock();
    auto now = std::chrono::steady_clock::now();
    next += period_;
    // With a 2 s period, a tick due at 10 that ends at 15 is next due at 17, not 12.
    if (next <= now) next = now + period_;
  }
}

}  // namespace zelk::overlay
