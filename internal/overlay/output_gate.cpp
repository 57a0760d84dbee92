#include "internal/overlay/output_gate.h"

#include <utility>

namespace zelk::overlay {

void OutputGate::SetCallbacks(std::function<void()> onFreeze, std::function<void()> onUnfreeze) {
  std::lock_guard lock(mu_);
  onFreeze_ = std::move(onFreeze);
  onUnfreeze_ = std::move(onUnfreeze);
}

WriteResult OutputGate::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (frozen_) return {data.size(), std::nullopt};
  return out_.Write(data);
}

void OutputGate::Freeze() {
  std::lock_guard lock(mu_);
  if (frozen_) return;
  frozen_ = true;
  if (onFreeze_) onFreeze_();
}

void OutputGate::Unfreeze() {
  std::lock_guard lock(mu_);
  if (!frozen_) return;
  frozen_ = false;
  if (onUnfreeze_) onUnfreeze_();
}

bool OutputGate::IsFrozen() {
  std::lock_guard lock(mu_);
  return frozen_;
}

}  // namespace zelk::overlay
