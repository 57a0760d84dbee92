// The terminal overlay: its state (hidden, status row, menu, input box,
// full-screen page), the latest daemon status, the stack of open menus and
// the text of the input box, and the operations that open, close and draw
// them. The input router changes it in response to keys, the status poller
// feeds it snapshots, and the wrapper creates it, resizes it and asks for
// redraws.
//
// Every frame is one write. The status row on the main screen goes through
// the row writer the wrapper sets (the protected writer's, in turn with the
// child's output and never between the child's own cursor save and
// restore); menus, the input box and pages are drawn on the alternate
// screen with the output gate frozen, so the child's screen below stays as
// it was.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/overlay/menu.h"
#include "internal/overlay/output_gate.h"
#include "internal/overlay/renderer.h"
#include "internal/overlay/writer.h"

namespace zelk::overlay {

enum class OverlayState : int32_t {
  Hidden = 0,
  Indicator = 1,
  Menu = 2,
  Input = 3,
  // A full-screen page (a process's output); the next key closes it.
  Page = 4,
};

struct OverlayConfig {
  char Hotkey = 16;  // Ctrl+P; the input router does the matching
  bool ShowIndicator = true;
  std::chrono::nanoseconds StatusRefreshInterval = std::chrono::seconds(2);
  // Menu actions the router leaves to the wrapper (Refresh status).
  std::function<Result<>(Action)> OnAction;
  // The status row was shown (true) or hidden by the toggle: the wrapper
  // takes the bottom row from the child or gives it back. Called with the
  // overlay's lock held; must not call back into the overlay.
  std::function<void(bool shown)> OnIndicatorChange;
  // The alternate screen was left: the child's output of meanwhile was held
  // back, so the wrapper makes the child draw its screen again. Called with
  // the overlay's lock held; must not call back into the overlay.
  std::function<void()> OnScreenReturned;
};

class InputRouter;

class Overlay {
 public:
  // screen is the terminal (shared with the output path, one write at a
  // time); it must outlive the overlay. Draws nothing yet.
  Overlay(Writer& screen, int width, int height, OverlayConfig config);

  void SetGate(OutputGate* gate);
  // How a status-row frame reaches the main screen; returns false when it
  // could not be written now (a redraw follows later). Unset: written to
  // the screen.
  void SetRowWriter(std::function<bool(std::string_view)> write);
  void SetSize(int width, int height);
  // Stores the snapshot; draws it when the status row alone is shown. An
  // open menu follows it: the main menu replaces the disconnected one when
  // the daemon answers and the other way round, and the menu is redrawn
  // when what it shows changed.
  void UpdateStatus(Status status);
  Status GetStatus() const;
  // A short message for the user on the status row, shown for the given
  // time in place of the process, proxy and error parts.
  void SetNotice(std::string text, std::chrono::milliseconds duration = std::chrono::seconds(8));
  std::string Notice() const;
  // Marks work that runs in the background ("Summarizing…"): shown on the
  // status row while no notice is.
  void SetBusy(std::string_view label, bool running);

  // The hot key: opens the menu, or closes what is open.
  void Toggle();
  void ToggleIndicator();
  void Redraw();

  OverlayState State() const { return state_.load(); }
  bool ShowIndicator() const { return showBar_.load(); }
  // The overlay's menu or page holds the alternate screen.
  bool AltScreenActive() const {
    std::lock_guard lock(mu_);
    return altScreen_;
  }
  bool IsActive() const {
    auto s = state_.load();
    return s == OverlayState::Menu || s == OverlayState::Input;
  }

 private:
  friend class InputRouter;

  // The caller holds mu_.
  void showMenuLocked();
  void hideMenuLocked();
  void drawLocked();
  void openInputLocked(std::string prompt, std::function<void(std::string)> action);
  // A full-screen page on the alternate screen; frame is called for every
  // draw (so a resize draws it again at the new size).
  void showPageLocked(std::function<std::string(const Renderer&)> frame);
  void toggleIndicatorLocked();
  void writeRow(const std::string& frame);
  // The menu root matches the connection; the caller holds mu_.
  void syncMenuLocked();
  // The notice, or else the background work under way.
  std::string rowNotice() const;

  Writer& screen_;
  OverlayConfig config_;
  std::atomic<OverlayState> state_;
  std::atomic<bool> showBar_;

  mutable std::mutex mu_;  // everything below but status_ and the notice
  Renderer renderer_;
  std::vector<Menu> menuStack_;
  int selected_ = 0;
  std::string inputBuffer_;
  std::string inputPrompt_;
  std::function<void(std::string)> inputAction_;
  std::function<std::string(const Renderer&)> page_;
  OutputGate* gate_ = nullptr;
  bool altScreen_ = false;
  std::function<bool(std::string_view)> rowWriter_;
  // Bumped whenever the menu stack is replaced or closed, so an answer that
  // arrives after the user moved on is dropped.
  uint64_t menuGeneration_ = 0;

  mutable std::shared_mutex statusMu_;
  Status status_;
  std::string notice_;
  std::chrono::steady_clock::time_point noticeUntil_{};
  std::vector<std::string> busy_;
};

}  // namespace zelk::overlay
