// The protected writer in front of a real terminal (libvterm): whatever the
// child draws, scrolls or resets, the bottom row stays the status row's.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/overlay/output_gate.h"
#include "internal/overlay/protected_writer.h"
#include "internal/overlay/term_overlay.h"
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
  std::unique_ptr<ProtectedWriter> writer;

  explicit Screen(FilterConfig config = {}) {
    writer = ProtectedWriter::New(toTerm, kCols, kRows, std::move(config));
    writer->EnforceScrollRegion();
    drawStatus();
  }
  // What the overlay does: its frame goes straight to the terminal, in turn
  // with the child's output.
  void drawStatus() {
    writer->WriteOverlay(fmt::format("\0337\033[{};1H\033[2K{}\0338", term.rows(), kStatus), toTerm);
  }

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

std::string printable(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) s += c < 0x20 || c == 0x7f ? fmt::format("\\x{:02x}", c) : std::string(1, char(c));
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

// Strings end where terminals end them: a stray string start is cut by the
// next ESC, CAN or SUB, so what follows shows, and a move in it is still
// kept off the status row. The child's part of the screen is what a
// terminal of its size shows fed the same bytes.
TEST(ProtectedScreen, StringsEndAsOnTerminals) {
  const std::string row = std::to_string(kRows);
  for (const std::string& out : std::vector<std::string>{"\033]0;oops\033[5;1Hlater", "\033]0;oops\033[" + row + ";1Hlater",
                          "\033]0;oops\x18 later", "\033Pq\x1a later", "\033_Gx\033[" + row + "dlater",
                          "\033]0;oops\033\\later", "\033[" + row.substr(0, 1) + "\x7f" + row.substr(1) + ";1Hlater"}) {
    SCOPED_TRACE(printable(out));
    Screen screen;
    screen.child(out);
    testing::VTermScreen direct(kRows - 1, kCols);
    direct.Feed(out);
    for (int r = 1; r < kRows; ++r) EXPECT_EQ(screen.term.Row(r), direct.Row(r)) << screen.term.Dump();
    EXPECT_NE(screen.term.Dump().find("later"), std::string::npos) << screen.term.Dump();
  }
}

// The region the wrapper writes (on every redraw tick, on a resize, on
// the status row's toggle) saves and restores the cursor; the terminal has
// one save slot, so while the child holds a save the region waits for the
// child's restore, which then lands where the child saved.
TEST(ProtectedScreen, RegionWritesKeepTheChildsSavedCursor) {
  struct Step {
    const char* name;
    int rows;  // the terminal's rows after the step
    std::function<void(Screen&)> run;
  };
  std::vector<Step> steps = {
      {"tick", kRows, [](Screen& s) { s.writer->EnforceScrollRegion(); }},
      {"grow", kRows + 3,
       [](Screen& s) {
         s.term.Resize(kRows + 3, kCols);
         s.writer->SetSize(kCols, kRows + 3);
       }},
      {"status row off and on", kRows,
       [](Screen& s) {
         s.writer->SetProtectBottomRows(0);
         s.writer->SetProtectBottomRows(1);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The child's save is held as long as the test needs.
    Screen screen(FilterConfig{.SavedCursorHold = std::chrono::hours(1)});
    screen.child("\033[3;5H\0337\033[7;1Hprogress 1");
    step.run(screen);
    screen.drawStatus();  // refused while the child holds its save
    screen.child("\0338X");
    EXPECT_EQ(screen.term.Row(3), "    X") << screen.term.Dump();
    EXPECT_EQ(screen.term.Row(7), "progress 1") << screen.term.Dump();
    // The region that waited follows the restore: the child's output
    // scrolls above the status row of the new size.
    screen.drawStatus();
    screen.child(lines(3 * step.rows));
    EXPECT_EQ(screen.term.Row(step.rows), kStatus) << screen.term.Dump();
    EXPECT_EQ(screen.term.Row(step.rows - 2), fmt::format("line {}", 3 * step.rows - 1)) << screen.term.Dump();
  }
}

// A child that saves and never restores: past the hold the region is
// written anyway.
TEST(ProtectedScreen, RegionIsWrittenPastTheHold) {
  Screen stuck(FilterConfig{.SavedCursorHold = std::chrono::nanoseconds(0)});
  stuck.child("\0337");
  stuck.term.Resize(kRows + 2, kCols);
  stuck.writer->SetSize(kCols, kRows + 2);
  stuck.drawStatus();
  stuck.child(lines(30));
  EXPECT_EQ(stuck.term.Row(kRows + 2), kStatus) << stuck.term.Dump();
}

// What the child prints while the menu (or a page) has the screen shows
// once the menu closes, as it would have without the menu: the wrapped
// terminal's child part equals a terminal of the child's size fed the
// child's bytes directly, with and without a resize while the menu is
// open, for a child that writes lines and for one that draws full screens.
TEST(ProtectedScreen, OutputWhileTheMenuIsOpenShowsAfterIt) {
  struct Wrapped {
    testing::VTermScreen term;
    FuncWriter toTerm{[this](std::string_view d) -> WriteResult {
      term.Feed(d);
      return {d.size(), std::nullopt};
    }};
    OutputGate gate{toTerm};
    std::unique_ptr<ProtectedWriter> writer;
    std::unique_ptr<Overlay> overlay;
    Wrapped(int rows, int cols) : term(rows, cols) {
      writer = ProtectedWriter::New(gate, cols, rows, FilterConfig{});
      overlay = std::make_unique<Overlay>(toTerm, cols, rows, OverlayConfig{});
      overlay->SetGate(&gate);
      gate.SetReplayPrefix([this](bool opening) { return writer->ReplayRegion(opening); });
      overlay->SetRowWriter([this](std::string_view f) { return writer->WriteOverlay(f, toTerm); });
      writer->EnforceScrollRegion();
      overlay->Redraw();
    }
    void resize(int rows, int cols) {
      term.Resize(rows, cols);
      // Terminals such as xterm and VTE drop the scroll region on a resize
      // (the menu's screen is shown: its cursor is the one homed).
      term.Feed("\033[r");
      writer->SetSize(cols, rows);
      overlay->SetSize(cols, rows);
    }
  };
  // A full-screen child's frame for its size.
  auto frame = [](std::string_view tag, int rows) {
    std::string s = "\033[H\033[2J";
    for (int r = 1; r <= rows; ++r) s += fmt::format("\033[{};1H{} {}", r, tag, r);
    return s + "\033[2;4H";
  };
  struct Scenario {
    const char* name;
    std::string before;
    std::string during;  // the child's output while the menu is open
    int resizeTo;        // the terminal's rows after a resize during the menu; 0: none
    std::string duringAfterResize;
    std::string after;
  };
  constexpr int kChildRows = kRows - 1;
  std::vector<Scenario> scenarios = {
      {"lines", lines(4, "before"), lines(6, "during"), 0, "", "after"},
      {"lines, grown", lines(12, "before"), lines(3, "during"), kRows + 4, lines(2, "grown"), "after"},
      {"lines, shrunk", lines(4, "before"), lines(2, "during"), kRows - 3, lines(8, "shrunk"), "after"},
      {"full screen", "\033[?1049h" + frame("A", kChildRows), frame("B", kChildRows), 0, "", "x"},
      {"full screen, grown", "\033[?1049h" + frame("A", kChildRows), frame("B", kChildRows), kRows + 4,
       frame("C", kRows + 3), "x"},
      {"full screen, shrunk", "\033[?1049h" + frame("A", kChildRows), frame("B", kChildRows), kRows - 3,
       frame("C", kRows - 4), "x"},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Wrapped w(kRows, kCols);
    testing::VTermScreen direct(kChildRows, kCols);
    auto child = [&](std::string_view out) {
      w.writer->Write(out);
      direct.Feed(out);
    };
    child(sc.before);
    w.overlay->Toggle();
    ASSERT_EQ(w.overlay->State(), OverlayState::Menu);
    child(sc.during);
    int rows = kRows;
    if (sc.resizeTo != 0) {
      rows = sc.resizeTo;
      w.resize(rows, kCols);
      direct.Resize(rows - 1, kCols);
      child(sc.duringAfterResize);
    }
    w.overlay->Toggle();
    ASSERT_EQ(w.overlay->State(), OverlayState::Indicator);
    child(sc.after);
    EXPECT_FALSE(w.term.AltScreen());
    for (int r = 1; r < rows; ++r) {
      EXPECT_EQ(w.term.Row(r), direct.Row(r)) << "row " << r << "\n" << w.term.Dump() << "---\n" << direct.Dump();
    }
    EXPECT_EQ(w.term.Cursor(), direct.Cursor()) << w.term.Dump();
    EXPECT_NE(w.term.Row(rows).find("daemon"), std::string::npos) << w.term.Dump();
    // The region matches the new size: more lines scroll above the status row.
    std::string more = lines(2 * rows, "more");
    child(more);
    EXPECT_EQ(w.term.Row(rows - 1), direct.Row(rows - 1)) << w.term.Dump();
    EXPECT_NE(w.term.Row(rows).find("daemon"), std::string::npos) << w.term.Dump();
  }
}

}  // namespace
}  // namespace zelk::overlay
