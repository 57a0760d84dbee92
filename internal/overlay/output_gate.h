// The output gate: passes the child's output to the terminal or, while the
// overlay's menu is open, discards it (the menu owns the screen then).
#pragma once

#include <functional>
#include <mutex>

#include "internal/overlay/writer.h"

namespace zelk::overlay {

class OutputGate final : public Writer {
 public:
  // out must outlive the gate.
  explicit OutputGate(Writer& out) : out_(out) {}

  // Called on real changes only, under the gate's lock: they must not write
  // through the gate. Either may be empty.
  void SetCallbacks(std::function<void()> onFreeze, std::function<void()> onUnfreeze);

  // Frozen: the bytes are dropped and reported as written. Output dropped
  // while frozen is not replayed later.
  WriteResult Write(std::string_view data) override;

  void Freeze();
  void Unfreeze();
  bool IsFrozen();

 private:
  Writer& out_;
  std::mutex mu_;
  bool frozen_ = false;
  std::function<void()> onFreeze_;
  std::function<void()> onUnfreeze_;
};

}  // namespace zelk::overlay
