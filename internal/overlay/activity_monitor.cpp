/*
 * Forwards output to the next writer and derives an idle or active state from the bytes it
 * accepted. Write may turn the state active, while the ticker's checkIdle turns it idle after
 * enough silence. Both go through setState, which is the one place that reports a change.
 */
#include "internal/overlay/activity_monitor.h"

#include <utility>

namespace zelk::overlay {

using namespace std::chrono_literals;

ActivityMonitor::ActivityMonitor(Writer& writer, ActivityMonitorConfig config)
    : writer_(writer),
      idleTimeout_(config.IdleTimeout > 0ns ? config.IdleTimeout : std::chrono::nanoseconds(2s)),
      onStateChange_(std::move(config.OnStateChange)),
      minActiveBytes_(config.MinActiveBytes > 0 ? config.MinActiveBytes : 10) {}

std::unique_ptr<ActivityMonitor> ActivityMonitor::New(Writer& writer, ActivityMonitorConfig config) {
  auto interval = config.CheckInterval > 0ns ? config.CheckInterval : std::chrono::nanoseconds(500ms);
  std::unique_ptr<ActivityMonitor> m(new ActivityMonitor(writer, std::move(config)));
  // The ticker starts once the monitor is fully built, and its raw pointer holds because the
  // destructor stops the ticker first.
  m->idleTicker_ = std::make_unique<Ticker>(interval, [raw = m.get()] { raw->checkIdle(); });
  return m;
}

int64_t ActivityMonitor::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WriteResult ActivityMonitor::Write(std::string_view data) {
  WriteResult r = writer_.Write(data);
  if (r.count > 0) {
    lastActivity_.store(nowNanos());
    // fetch_add returns the old count, so the new bytes are added again: 7 earlier bytes and 5 new
    // ones give 12, enough for the default of 10.
    int64_t total = activityCounter_.fetch_add(static_cast<int64_t>(r.count)) + static_cast<int64_t>(r.count);
    if (State() == ActivityState::Idle && total >= minActiveBytes_) setState(ActivityState::Active);
  }
  return r;
}

// Changes are serialised so that the reports arrive in the order of the
// changes: the output task turning the state active while the idle check
// turns it idle must not report "active" before "idle".
void ActivityMonitor::setState(ActivityState next) {
  std::lock_guard lock(changeMu_);
  // Both callers test the state without the lock, so a change that has already happened is dropped
  // here.
  if (state_.exchange(next) == next) return;
  if (next == ActivityState::Idle) activityCounter_.store(0);
  if (onStateChange_) onStateChange_(next);
}

void ActivityMonitor::checkIdle() {
  if (State() == ActivityState::Active && nowNanos() - lastActivity_.load() > idleTimeout_.count()) {
    setState(ActivityState::Idle);
  }
}

void ActivityMonitor::Stop() {
  if (idleTicker_) idleTicker_->Stop();
}

}  // namespace zelk::overlay
