#include "cmd/zelk/overlay_keys.h"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

// Key names, modifiers and single characters map to the bytes a terminal
// would send.
TEST(OverlayKeys, BuildKeySequence) {
  struct Case {
    std::string key;
    bool ctrl, alt, shift;
    std::string want;
  };
  const Case cases[] = {
      {"Up", false, false, false, "\x1b[A"},
      {"Down", true, true, true, "\x1b[B"},  // modifiers ignored on named keys
      {"Right", false, false, false, "\x1b[C"},
      {"Left", false, false, false, "\x1b[D"},
      {"Home", false, false, false, "\x1b[H"},
      {"End", false, false, false, "\x1b[F"},
      {"Esc", false, false, false, "\x1b"},
      {"Escape", false, false, false, "\x1b"},
      {"Tab", false, false, false, "\t"},
      {"Enter", false, false, false, "\r\n"},
      {"Return", false, false, false, "\r\n"},
      {"Insert", false, false, false, "\x1b[2~"},
      {"Delete", false, false, false, "\x1b[3~"},
      {"PageUp", false, false, false, "\x1b[5~"},
      {"PageDown", false, false, false, "\x1b[6~"},
      {"Backspace", false, false, false, "\x7f"},
      {"up", false, false, false, ""},  // names are case-sensitive
      {"F5", false, false, false, ""},
      {"", false, false, false, ""},
      {"c", true, false, false, "\x03"},
      {"C", true, false, false, "\x03"},
      {"a", true, true, false, "\x01"},  // Ctrl wins over Alt
      {"z", true, false, false, "\x1a"},
      {"1", true, false, false, "1"},     // Ctrl on a non-letter: plain
      {"1", true, true, false, "\x1b" "1"},  // ... or on to Alt
      {"x", false, true, false, "\x1b" "x"},
      {"a", false, false, true, "A"},
      {"z", false, false, true, "Z"},
      {"A", false, false, true, "A"},  // Shift changes letters only
      {"1", false, false, true, "1"},
      {"!", false, false, true, "!"},
      {"@", false, false, true, "@"},
      {" ", false, false, true, " "},
      {"\x7f", false, false, true, "\x7f"},
      {"\xE9", false, false, true, "\xC3\x89"},  // Latin-1 e acute: UTF-8 of U+00C9
      {"\xF7", false, false, true, "\xC3\xB7"},   // the division sign is no letter
      {"\xE9", false, false, false, "\xC3\xA9"},  // every byte is sent as UTF-8
      {"\xE9", false, true, false, "\x1b\xC3\xA9"},
      {"\x9B", false, false, false, ""},  // a C1 control (here CSI) is no key
      {"\x85", true, true, true, ""},
      {"q", false, false, false, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << ::testing::PrintToString(c.key) << " ctrl " << c.ctrl << " alt "
                                    << c.alt << " shift " << c.shift);
    EXPECT_EQ(BuildKeySequence(c.key, c.ctrl, c.alt, c.shift), c.want);
  }
}

}  // namespace
}  // namespace zelk::cli
