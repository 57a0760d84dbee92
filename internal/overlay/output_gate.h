// The output gate: passes the child's output to the terminal or, while the
// overlay's menu is open (the menu owns the screen then), keeps it and
// writes it out when the menu closes, so the child's screen shows what the
// child printed meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "internal/overlay/writer.h"

namespace zelk::overlay {

class OutputGate final : public Writer {
 public:
  // Output kept while frozen, at most; past it the kept output is dropped
  // and so is the rest until the gate opens (see LostOutput).
  static constexpr size_t kDefaultMaxKept = 4 * 1024 * 1024;

  // out must outlive the gate.
  explicit OutputGate(Writer& out, size_t maxKept = kDefaultMaxKept) : out_(out), maxKept_(maxKept) {}

  // Called on real changes only, under the gate's lock: they must not write
  // through the gate. Either may be empty.
  void SetCallbacks(std::function<void()> onFreeze, std::function<void()> onUnfreeze);

  // What the kept output is written after: prefix(false) is called on
  // every freeze and prefix(true) when the gate opens, both outside the
  // gate's lock; the wrapper gives the scroll region as it was at the
  // freeze, so that output kept from before a resize scrolls as it would
  // have before it.
  void SetReplayPrefix(std::function<std::string(bool opening)> prefix);

  // Frozen: the bytes are kept (up to the bound) and reported as written.
  WriteResult Write(std::string_view data) override;

  void Freeze();
  // Writes the kept output in one write, in order before any later output,
  // and opens the gate.
  void Unfreeze();
  bool IsFrozen();
  // True when output of the last frozen period was dropped for the bound:
  // the screen then misses it, and the child has to draw again.
  bool LostOutput();

 private:
  Writer& out_;
  const size_t maxKept_;
  std::mutex mu_;
  bool frozen_ = false;
  bool lost_ = false;
  std::string kept_;
  std::function<void()> onFreeze_;
  std::function<void()> onUnfreeze_;
  std::function<std::string(bool)> prefix_;
};

}  // namespace zelk::overlay
