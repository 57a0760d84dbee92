// A thread that calls an operation once per period until stopped: the
// protected writer's redraw ticker and the activity monitor's idle check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zelk::overlay {

class Ticker {
 public:
  // Starts the thread; the first call comes one period after the start.
  // Ticks that fall behind are dropped, not queued.
  Ticker(std::chrono::nanoseconds period, std::function<void()> tick);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ends the thread and joins it; a tick under way finishes first. Safe to
  // call more than once, but not from the tick operation itself.
  void Stop();

 private:
  void run();

  const std::chrono::nanoseconds period_;
  const std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelk::overlay
