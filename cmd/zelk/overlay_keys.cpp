#include "cmd/zelk/overlay_keys.h"

#include <utility>

#include "internal/base/utf8.h"

namespace zelk::cli {

std::string BuildKeySequence(std::string_view key, bool ctrl, bool alt, bool shift) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"Up", "\x1b[A"},      {"Down", "\x1b[B"},       {"Right", "\x1b[C"},      {"Left", "\x1b[D"},
      {"Home", "\x1b[H"},    {"End", "\x1b[F"},        {"Esc", "\x1b"},          {"Escape", "\x1b"},
      {"Tab", "\t"},         {"Enter", "\r\n"},        {"Return", "\r\n"},       {"Insert", "\x1b[2~"},
      {"Delete", "\x1b[3~"}, {"PageUp", "\x1b[5~"},    {"PageDown", "\x1b[6~"}, {"Backspace", "\x7f"},
  };
  for (const auto& [name, bytes] : kNamed) {
    if (key == name) return std::string(bytes);
  }
  if (key.size() != 1) return "";
  // A single byte is read as Latin-1 and sent as UTF-8, what the tool
  // reads; a C1 control (0x80 to 0x9F) is no key.
  auto ch = static_cast<unsigned char>(key[0]);
  if (ch >= 0x80 && ch <= 0x9F) return "";
  if (ctrl) {
    if (ch >= 'a' && ch <= 'z') return EncodeUTF8(ch - 96u);
    if (ch >= 'A' && ch <= 'Z') return EncodeUTF8(ch - 64u);
  }
  if (alt) return "\x1b" + EncodeUTF8(ch);
  // Shift makes a lower-case letter a capital and leaves other keys as
  // they are.
  if (shift) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7)) return EncodeUTF8(ch - 32u);
    if (ch == 0xFF) return EncodeUTF8(0x178);  // y with diaeresis
  }
  return EncodeUTF8(ch);
}

}  // namespace zelk::cli
