#include "internal/overlay/escape_reader.h"

namespace zelk::overlay {

std::pair<std::string, bool> EscapeSequenceReader::Feed(char b) {
  if (!pending_) {
    if (b == '\x1b') {
      buffer_.assign(1, b);
      pending_ = true;
      return {"", false};
    }
    return {std::string(1, b), true};
  }
  buffer_.push_back(b);
  auto done = [this](std::string key) -> std::pair<std::string, bool> {
    Reset();
    return {std::move(key), true};
  };
  if (buffer_.size() == 2 && b != '[') return done(std::string("Escape+") + b);
  if (buffer_.size() == 3 && buffer_[1] == '[') {
    switch (b) {
      case 'A':
        return done("Up");
      case 'B':
        return done("Down");
      case 'C':
        return done("Right");
      case 'D':
        return done("Left");
      case 'F':
        return done("End");
      case 'H':
        return done("Home");
      default:
        break;
    }
  }
  if (buffer_ == "\x1b[3~") return done("Delete");
  if (buffer_.size() > 6) return done("Escape");
  return {"", false};
}

std::pair<std::string, bool> EscapeSequenceReader::Timeout() {
  if (!pending_) return {"", false};
  Reset();
  return {"Escape", true};
}

}  // namespace zelk::overlay
