// What a program turned on in its terminal, read from its output: the modes
// that change what the terminal sends (mouse tracking, bracketed paste,
// focus reports, application cursor and keypad modes, the kitty keyboard
// flags) and the alternate screen. A program that ends abruptly leaves them
// on, and the shell after it would receive mouse reports and escape codes;
// the wrapper turns off exactly what is on when it ends.
//
// Cheap on the output path: plain text is skipped with memchr, and only
// escape sequences are read, a byte at a time, across reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::overlay {

class ModeTracker {
 public:
  void Feed(std::string_view data);

  // The bytes that turn off what is on now, the alternate screen aside
  // (leaving it is the caller's decision); empty when nothing is on.
  std::string ResetSequence() const;
  // The program switched to the alternate screen and did not leave it.
  bool AltScreen() const;
  // Changes whenever what is on changes.
  uint64_t Version() const { return version_; }

 private:
  enum class State : uint8_t { Ground, Escape, Csi };
  void csiDone(char final);
  void setMode(int mode, bool on);

  State state_ = State::Ground;
  // The parameter bytes of the sequence being read; longer ones are not
  // ours to track.
  char params_[32];
  uint8_t paramLen_ = 0;
  bool overflow_ = false;
  bool intermediate_ = false;
  uint32_t modes_ = 0;  // bits indexed as in the table in mode_tracker.cpp
  bool keypad_ = false;
  bool kitty_ = false;
  uint64_t version_ = 0;
};

}  // namespace zelk::overlay
