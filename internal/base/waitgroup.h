// WaitGroup: counts running tasks so an owner can wait for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace zelk {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // Waits until the count is zero or ctx ends; returns ctx's error in the
  // second case.
  Result<> Wait(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
    if (count_ == 0) return {};
    return Fail(*ctx.Err());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace zelk
