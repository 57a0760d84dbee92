// Decodes the keys typed into the overlay's menu: ordinary bytes, the
// arrow, Home, End and Delete sequences, Alt with a key, and a lone ESC
// (reported by Timeout once no further byte came).
#pragma once

#include <string>
#include <utility>

namespace zelk::overlay {

class EscapeSequenceReader {
 public:
  EscapeSequenceReader() { buffer_.reserve(8); }

  // The key the byte completes, if any: a one-character name for an
  // ordinary byte, "Up", "Down", "Right", "Left", "End", "Home", "Delete",
  // "Escape", or "Escape+" and a character.
  std::pair<std::string, bool> Feed(char b);
  bool IsPending() const { return pending_; }
  // A sequence left unfinished is a lone Escape.
  std::pair<std::string, bool> Timeout();
  void Reset() {
    buffer_.clear();
    pending_ = false;
  }

 private:
  std::string buffer_;
  bool pending_ = false;
};

}  // namespace zelk::overlay
