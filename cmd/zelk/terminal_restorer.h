// Giving the user's terminal back when `zelk run` ends: on the ordinary path
// (TerminalRestorer) and on the paths that skip destructors (a fatal signal,
// an abort, an exception nobody caught), which write what the restorer last
// prepared.
#pragma once

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/overlay/writer.h"

namespace zelk::cli {

// The terminal's way back for what ends the process without running its
// destructors: a fatal signal, an abort, an exception nobody caught. The
// bytes are prepared ahead in one of two buffers and the index flipped
// atomically, so the handler only writes them and puts the saved mode back,
// both async-signal-safe.
namespace emergency {

// The bytes the crash path writes (the latest call wins), the terminal mode
// it puts back, and the end of both once the ordinary path has run.
void Publish(std::string_view seq);
void SaveMode(const termios& mode);
void Disarm();

inline constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// While it lives: the fatal signals and std::terminate run the crash path, and
// a wrapper thread ended by an exception ends the run.
class Handlers {
 public:
  Handlers();
  ~Handlers();
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

 private:
  struct sigaction old_[std::size(kFatalSignals)];
};

}  // namespace emergency

// Puts the user's terminal back as it was, once, whatever ends the run:
// the modes the child turned on turned off, the alternate screen left when
// it is active, the scroll region reset, the status row cleared, the cursor
// shown and the saved mode restored. Every change is also published to the
// emergency path, so a crash puts back the same.
class TerminalRestorer {
 public:
  ~TerminalRestorer() { Restore(); }
  void SaveMode(const termios& mode) {
    std::lock_guard lock(mu_);
    saved_ = mode;
    emergency::SaveMode(mode);
  }
  void Touched() { update([&] { touched_ = true; }); }
  void SetStatusRow(bool reserved) { update([&] { statusRow_ = reserved; }); }
  void SetRows(int rows) { update([&] { rows_ = rows; }); }
  // What the child turned on (ModeTracker::ResetSequence) and whether the
  // alternate screen is active on the terminal.
  void SetChildModes(std::string reset) { update([&] { childModes_ = std::move(reset); }); }
  void SetAltScreen(bool active) {
    if (altKnown_.load() == int(active)) return;
    update([&] {
      altScreen_ = active;
      altKnown_.store(int(active));
    });
  }
  void Restore() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (touched_) (void)overlay::FdWriter(STDOUT_FILENO).Write(sequenceLocked());
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &*saved_);
    emergency::Disarm();
  }

 private:
  template <typename F>
  void update(F&& change) {
    std::lock_guard lock(mu_);
    change();
    if (!done_ && touched_) emergency::Publish(sequenceLocked());
  }
  std::string sequenceLocked() const {
    std::string seq = childModes_;
    // Leaving an alternate screen that is not active would restore a saved
    // cursor on xterm-like terminals: the status row's, not the child's.
    if (altScreen_) seq += "\x1b[?1049l";
    // Resetting the region homes the cursor: it is saved around it, so
    // the shell's prompt follows the child's last output.
    seq += "\x1b[0m\x1b" "7\x1b[r";
    if (statusRow_) seq += fmt::format("\x1b[{};1H\x1b[2K", rows_);
    seq += "\x1b" "8\x1b[?25h";
    return seq;
  }

  std::mutex mu_;
  std::optional<termios> saved_;
  bool touched_ = false;
  bool statusRow_ = false;
  int rows_ = 24;
  std::string childModes_;
  bool altScreen_ = false;
  std::atomic<int> altKnown_{0};
  bool done_ = false;
};

}  // namespace zelk::cli
