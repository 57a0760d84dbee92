/*
 * Checks ModeTracker through its public calls: terminal output goes into Feed, then the reset
 * bytes, the alternate-screen flag and the version counter are compared with what that output
 * should leave on.
 */
#include "internal/overlay/mode_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::overlay {
namespace {

// What a program's output leaves on, and the bytes that turn it off; each
// case is also fed one byte at a time, as reads may cut it anywhere.
TEST(ModeTracker, TurnsOffWhatIsOn) {
  struct Case {
    std::string name, output, reset;
    bool alt = false;
  };
  // Expected resets follow the tracker's table, not the order of the output: 2004 is set before
  // 1004 below but turned off after it. Literals are split, as in "\x1b" "c", where the next
  // character is a hex digit that the escape would otherwise absorb.
  const std::vector<Case> cases = {
      {"plain text", "hello\r\nworld", ""},
      {"mouse, paste and focus", "\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1004h",
       "\x1b[?1000l\x1b[?1006l\x1b[?1004l\x1b[?2004l"},
      {"a list in one sequence", "\x1b[?1002;1006;1h", "\x1b[?1002l\x1b[?1006l\x1b[?1l"},
      {"turned off again", "\x1b[?1003h\x1b[?2004h\x1b[?1003l", "\x1b[?2004l"},
      {"keypad", "\x1b=", "\x1b>"},
      {"keypad off again", "\x1b=x\x1b>", ""},
      {"kitty push", "\x1b[>1u", "\x1b[=0;1u\x1b[<99u"},
      {"kitty query only", "\x1b[?u", ""},
      {"a full reset", "\x1b[?1000h\x1b=\x1b" "c", ""},
      {"alternate screen", "\x1b[?1049h\x1b[?1h", "\x1b[?1l", true},
      {"alternate screen left", "\x1b[?1049h\x1b[?1049l", ""},
      {"DEL inside the sequence", "\x1b[?10\x7f" "00h", "\x1b[?1000l"},
      {"cancelled by CAN", "\x1b[?1000\x18h", ""},
      {"an ANSI mode, not private", "\x1b[4h", ""},
      {"unknown private mode", "\x1b[?12345h\x1b[?25l", ""},
      {"with an intermediate", "\x1b[?1000$h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModeTracker whole;
    whole.Feed(c.output);
    EXPECT_EQ(whole.ResetSequence(), c.reset);
    EXPECT_EQ(whole.AltScreen(), c.alt);
    ModeTracker bytes;
    // A fresh tracker gets one byte per call, so parser state has to survive between calls.
    for (char ch : c.output) bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.ResetSequence(), c.reset);
    EXPECT_EQ(bytes.AltScreen(), c.alt);
  }
}

TEST(ModeTracker, VersionChangesOnlyWithTheModes) {
  ModeTracker t;
  // Colour and style sequences are parsed to their end but are no mode change.
  t.Feed("text \x1b[1mbold\x1b[0m");
  EXPECT_EQ(t.Version(), 0u);
  t.Feed("\x1b[?1000h");
  uint64_t on = t.Version();
  EXPECT_NE(on, 0u);
  // Setting a mode that is already on must not count as a change.
  t.Feed("\x1b[?1000h more");
  EXPECT_EQ(t.Version(), on);
  // Only inequality is checked, so the size of a version step stays free.
  t.Feed("\x1b[?1000l");
  EXPECT_NE(t.Version(), on);
}

}  // namespace
}  // namespace zelk::overlay
