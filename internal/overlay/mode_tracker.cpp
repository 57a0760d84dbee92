#include "internal/overlay/mode_tracker.h"

#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace zelk::overlay {
namespace {

// The private modes tracked, in the order they are turned off.
constexpr int kModes[] = {
    1000, 1001, 1002, 1003, 9,  // mouse tracking
    1005, 1006, 1015, 1016,     // mouse report encodings
    1004,                       // focus reports
    2004,                       // bracketed paste
    1,                          // application cursor keys
    66,                         // application keypad
    1049, 1047, 47,             // alternate screen
};
constexpr int kAltFirst = 13;  // index of 1049 above

int indexOf(int mode) {
  for (int i = 0; i < static_cast<int>(std::size(kModes)); ++i) {
    if (kModes[i] == mode) return i;
  }
  return -1;
}

}  // namespace

void ModeTracker::Feed(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    if (state_ == State::Ground) {
      const void* esc = std::memchr(p, 0x1b, static_cast<size_t>(end - p));
      if (esc == nullptr) return;
      p = static_cast<const char*>(esc) + 1;
      state_ = State::Escape;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == 0x1b) {
      state_ = State::Escape;
      continue;
    }
    if (c == 0x18 || c == 0x1a) {  // CAN and SUB cancel a sequence
      state_ = State::Ground;
      continue;
    }
    if (state_ == State::Escape) {
      state_ = State::Ground;
      if (c == '[') {
        state_ = State::Csi;
        paramLen_ = 0;
        overflow_ = false;
        intermediate_ = false;
      } else if (c == '=' || c == '>') {
        if (keypad_ != (c == '=')) {
          keypad_ = c == '=';
          ++version_;
        }
      } else if (c == 'c') {  // a full reset turns everything off
        if (modes_ != 0 || keypad_ || kitty_) ++version_;
        modes_ = 0;
        keypad_ = false;
        kitty_ = false;
      }
      continue;
    }
    // Inside a CSI sequence. Other controls and DEL do not end it.
    if (c >= 0x30 && c <= 0x3f) {
      if (paramLen_ < sizeof params_) {
        params_[paramLen_++] = static_cast<char>(c);
      } else {
        overflow_ = true;
      }
    } else if (c >= 0x20 && c <= 0x2f) {
      intermediate_ = true;
    } else if (c >= 0x40 && c <= 0x7e) {
      state_ = State::Ground;
      if (!overflow_ && !intermediate_) csiDone(static_cast<char>(c));
    }
  }
}

void ModeTracker::csiDone(char final) {
  std::string_view params(params_, paramLen_);
  if (final == 'u') {
    // The kitty keyboard flags: push, pop and set (a query changes nothing).
    if (!params.empty() && (params[0] == '>' || params[0] == '<' || params[0] == '=') && !kitty_) {
      kitty_ = true;
      ++version_;
    }
    return;
  }
  if ((final != 'h' && final != 'l') || params.empty() || params[0] != '?') return;
  bool on = final == 'h';
  int value = 0;
  bool digits = false;
  for (size_t i = 1; i <= params.size(); ++i) {
    char c = i < params.size() ? params[i] : ';';
    if (c >= '0' && c <= '9') {
      if (value < 100000) value = value * 10 + (c - '0');
      digits = true;
    } else if (c == ';') {
      if (digits) setMode(value, on);
      value = 0;
      digits = false;
    } else {
      return;  // not a plain list of modes
    }
  }
}

void ModeTracker::setMode(int mode, bool on) {
  int i = indexOf(mode);
  if (i < 0) return;
  uint32_t bit = uint32_t{1} << i;
  uint32_t next = on ? (modes_ | bit) : (modes_ & ~bit);
  if (next != modes_) {
    modes_ = next;
    ++version_;
  }
}

std::string ModeTracker::ResetSequence() const {
  std::string out;
  for (int i = 0; i < kAltFirst; ++i) {
    if ((modes_ & (uint32_t{1} << i)) != 0) out += fmt::format("\x1b[?{}l", kModes[i]);
  }
  if (keypad_) out += "\x1b>";
  // Flags set to none, then more pops than any program pushes: an emptied
  // stack resets every flag.
  if (kitty_) out += "\x1b[=0;1u\x1b[<99u";
  return out;
}

bool ModeTracker::AltScreen() const {
  for (int i = kAltFirst; i < static_cast<int>(std::size(kModes)); ++i) {
    if ((modes_ & (uint32_t{1} << i)) != 0) return true;
  }
  return false;
}

}  // namespace zelk::overlay
