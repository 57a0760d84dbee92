/*
 * Passes writes straight through while open and buffers them while frozen, replaying the buffer on
 * opening. One mutex covers the flags, the buffer and the writes to the terminal, which keeps
 * replayed and later output in order.
 */
#include "internal/overlay/output_gate.h"

#include <algorithm>
#include <utility>

namespace zelk::overlay {

void OutputGate::SetCallbacks(std::function<void()> onFreeze, std::function<void()> onUnfreeze) {
  std::lock_guard lock(mu_);
  onFreeze_ = std::move(onFreeze);
  onUnfreeze_ = std::move(onUnfreeze);
}

WriteResult OutputGate::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!frozen_) return out_.Write(data);
  if (!lost_) {
    size_t need = kept_.size() + data.size();
    if (need <= maxKept_) {
      // Grown by doubling, but never past the bound.
      if (need > kept_.capacity()) kept_.reserve(std::min(maxKept_, std::max(need, 2 * kept_.capacity())));
      kept_.append(data);
    } else {
      // A partial replay would show a screen the child never drew: all of
      // it goes, and the child is made to draw again instead.
      lost_ = true;
      // Swapping releases the memory at once; clear() would keep the capacity.
      std::string().swap(kept_);
    }
  }
  // Dropped bytes count as written too, so the caller sees no short write.
  return {data.size(), std::nullopt};
}

void OutputGate::SetReplayPrefix(std::function<std::string(bool)> prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void OutputGate::Freeze() {
  std::function<std::string(bool)> prefix;
  {
    std::lock_guard lock(mu_);
    if (frozen_) return;
    prefix = prefix_;
  }
  // Called for its side effect, unlocked: a callback taking a lock that is also held during a
  // Write here could otherwise deadlock.
  if (prefix) (void)prefix(false);
  std::lock_guard lock(mu_);
  // Another thread may have frozen the gate while the lock was released.
  if (frozen_) return;
  frozen_ = true;
  // Reset here rather than on opening, so LostOutput still answers after Unfreeze.
  lost_ = false;
  if (onFreeze_) onFreeze_();
}

void OutputGate::Unfreeze() {
  std::function<std::string(bool)> prefix;
  {
    std::lock_guard lock(mu_);
    if (!frozen_) return;
    prefix = prefix_;
  }
  std::string start = prefix ? prefix(true) : std::string();
  std::lock_guard lock(mu_);
  if (!frozen_) return;
  frozen_ = false;
  if (!kept_.empty()) {
    // With nothing kept, the prefix is discarded unwritten.
    kept_.insert(0, start);
    (void)out_.Write(kept_);
  }
  std::string().swap(kept_);
  // Runs after the replay, so the kept output is already written.
  if (onUnfreeze_) onUnfreeze_();
}

bool OutputGate::IsFrozen() {
  std::lock_guard lock(mu_);
  return frozen_;
}

bool OutputGate::LostOutput() {
  std::lock_guard lock(mu_);
  return lost_;
}

}  // namespace zelk::overlay
