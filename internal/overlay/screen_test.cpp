// The protected writer in front of a real terminal (libvterm): whatever the
// child draws, scrolls or resets, the bottom row stays the status row's.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/overlay/protected_writer.h"
#include "internal/overlay/vterm_screen_test_util.h"

namespace zelk::overlay {
namespace {

constexpr int kRows = 10;
constexpr int kCols = 40;
constexpr char kStatus[] = "[status]";

// A terminal with the status row drawn on its last row, and the child's
// output reaching it through the protected writer.
struct Screen {
  testing::VTermScreen term{kRows, kCols};
  FuncWriter toTerm{[this](std::string_view d) -> WriteResult {
    term.Feed(d);
    return {d.size(), std::nullopt};
  }};
  std::unique_ptr<ProtectedWriter> writer = ProtectedWriter::New(toTerm, kCols, kRows, FilterConfig{});

  Screen() {
    writer->EnforceScrollRegion();
    drawStatus();
  }
  // What the overlay's renderer does: it writes straight to the terminal.
  void drawStatus() { term.Feed(fmt::format("\0337\033[{};1H\033[2K{}\0338", term.rows(), kStatus)); }

  // Feeds the child's output a byte at a time, redrawing when asked, and
  // fails at the first byte after which the bottom row holds anything but
  // the status row or blanks (a reset or a clear wipes it until the redraw).
  void child(std::string_view out) {
    for (size_t i = 0; i < out.size(); ++i) {
      writer->Write(out.substr(i, 1));
      std::string bottom = term.Row(term.rows());
      if (bottom != kStatus && !bottom.empty()) {
        FAIL() << "bottom row damaged after byte " << i << " of child output:\n" << term.Dump();
      }
      if (writer->TakeRedrawRequest()) drawStatus();
    }
    EXPECT_EQ(term.Row(term.rows()), kStatus) << term.Dump();
  }
};

std::string lines(int n, std::string_view prefix = "line") {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{} {}\r\n", prefix, i);
  return s;
}

std::string fullScreenDraw() {
  std::string s = "\033[2J";
  for (int row = 1; row <= kRows + 3; ++row) s += fmt::format("\033[{};1Hrow {}\033[K", row, row);
  s += fmt::format("\033[{}d\033[{};{}fend", kRows, kRows + 5, 3);
  return s;
}

// The bottom row survives what full-screen programs and shells write.
TEST(ProtectedScreen, BottomRowStaysTheStatusRow) {
  struct Scenario {
    const char* name;
    std::string out;
  };
  std::vector<Scenario> scenarios = {
      {"scrolling", lines(50)},
      {"full-screen redraw", fullScreenDraw() + lines(20)},
      {"alternate screen", "\033[?1049h\033[H" + fullScreenDraw() + lines(15) + "\033[?1049l" + lines(15)},
      {"mode lists with the alternate screen",
       "\033[?25;1049h\033[?1049;1h" + fullScreenDraw() + "\033[?1049;25l\033[?25;1049l" + lines(15)},
      {"own region", "\033[3;80r\033[3;1H" + lines(30) + "\033[r" + lines(30)},
      {"full reset", lines(5) + "\033c" + lines(30)},
      {"soft reset", lines(5) + "\033[!p" + lines(30)},
      {"the reset command",
       lines(5) + "\033c\033]104\007\033[!p\033[?3;4l\033[4l\033>" + lines(30) + "\033[?1049h" + lines(30)},
      {"control inside a move", "\033[1\n0;1Hboom\033[" + std::to_string(kRows) + "\rdboom"},
      {"ESC inside a move", "\033[5\033[" + std::to_string(kRows) + ";1Hboom"},
      {"unterminated title, then more", "\033]0;" + std::string(ProtectedWriter::kMaxHeldString + 10, 't') +
                                            "\007" + fullScreenDraw() + lines(20)},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Screen screen;
    screen.child(s.out);
    EXPECT_FALSE(screen.term.AltScreen());
  }
}

// Setting the region (after a resize, after the overlay drew) leaves the
// cursor where the child left it, so its next output continues in place.
TEST(ProtectedScreen, RegionKeepsTheCursor) {
  Screen screen;
  screen.child("\033[4;6Hab");
  EXPECT_EQ(screen.term.Cursor(), std::make_pair(4, 8));
  screen.writer->EnforceScrollRegion();
  EXPECT_EQ(screen.term.Cursor(), std::make_pair(4, 8));
  screen.child("cd");
  EXPECT_EQ(screen.term.Row(4), "     abcd");
  EXPECT_EQ(screen.term.Row(1), "");

  screen.term.Resize(kRows + 2, kCols);
  screen.writer->SetSize(kCols, kRows + 2);
  screen.drawStatus();
  EXPECT_EQ(screen.term.Cursor(), std::make_pair(4, 10));
  screen.child("\033[" + std::to_string(kRows + 1) + ";1H" + lines(30));
}

// Modes listed with the alternate screen still reach the terminal.
TEST(ProtectedScreen, ModeListKeepsOtherModes) {
  Screen screen;
  screen.child("\033[?1049;25l");
  EXPECT_FALSE(screen.term.CursorVisible());
  EXPECT_FALSE(screen.term.AltScreen());
  screen.child("\033[?1049;25h");
  EXPECT_TRUE(screen.term.CursorVisible());
}

// Cursor down keeps the column the child is in. (libvterm does not stop
// cursor down at the bottom margin as xterm, VTE and tmux do, so a move past
// the margin is checked as bytes only, in the writer's table.)
TEST(ProtectedScreen, CursorDownKeepsTheColumn) {
  Screen screen;
  screen.child("\033[5;7Habc\033[3BX");
  EXPECT_EQ(screen.term.Row(8), "         X") << screen.term.Dump();
}

}  // namespace
}  // namespace zelk::overlay
