// The activity monitor: watches how much the child writes and when, and
// reports when it starts and stops producing output (the pages show whether
// the AI tool is working).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/overlay/ticker.h"
#include "internal/overlay/writer.h"

namespace zelk::overlay {

enum class ActivityState : int32_t { Idle = 0, Active = 1 };

struct ActivityMonitorConfig {
  // Silence after which the state turns idle; zero means 2 s.
  std::chrono::nanoseconds IdleTimeout{0};
  // Called once per change, in the task that made it (the writer's caller
  // when output starts, the idle check when it ends), one change at a time
  // and in order. May be empty.
  std::function<void(ActivityState)> OnStateChange{};
  // Bytes since the last change to idle that make the state active; zero
  // means 10.
  int64_t MinActiveBytes = 0;
  // How often the idle check runs; zero means 500 ms.
  std::chrono::nanoseconds CheckInterval{0};
};

class ActivityMonitor final : public Writer {
 public:
  // Applies the defaults and starts the idle check. writer must outlive the
  // monitor.
  static std::unique_ptr<ActivityMonitor> New(Writer& writer, ActivityMonitorConfig config);
  ~ActivityMonitor() override { Stop(); }

  // Writes to the next writer, then counts what it took.
  WriteResult Write(std::string_view data) override;

  ActivityState State() const { return state_.load(); }
  bool IsActive() const { return State() == ActivityState::Active; }
  // Ends the idle check and waits for it; writes still pass afterwards.
  // Safe to call more than once.
  void Stop();

 private:
  ActivityMonitor(Writer& writer, ActivityMonitorConfig config);
  void setState(ActivityState next);
  void checkIdle();
  static int64_t nowNanos();

  Writer& writer_;
  const std::chrono::nanoseconds idleTimeout_;
  const std::function<void(ActivityState)> onStateChange_;
  const int64_t minActiveBytes_;
  // Held while a change is made and reported (the callback runs under it).
  std::mutex changeMu_;
  std::atomic<ActivityState> state_{ActivityState::Idle};
  // Steady-clock time of the last output, in nanoseconds: a wall-clock step
  // must not flip the state.
  std::atomic<int64_t> lastActivity_{0};
  std::atomic<int64_t> activityCounter_{0};
  std::unique_ptr<Ticker> idleTicker_;
};

}  // namespace zelk::overlay
