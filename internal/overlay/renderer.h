// The terminal renderer: builds what the overlay draws (the status row, the
// menu and input boxes, the process-output viewer) as whole frames of
// escape sequences and box-drawing characters, each written by the caller
// in one write. It holds only the terminal's size; every size it derives
// is clamped, so a terminal of one cell draws a clipped frame, never a
// negative count.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/menu.h"

namespace zelk::overlay {

class Renderer {
 public:
  Renderer(int width, int height) { SetSize(width, height); }
  // Sizes below one are taken as one.
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  // The status row at the bottom line, for the main screen: the cursor
  // (and its attributes) saved around it with ESC 7 and ESC 8. notice, when
  // not empty, replaces the process, proxy and error parts.
  std::string IndicatorFrame(const Status& status, std::string_view notice,
                             std::chrono::system_clock::time_point now) const;
  // The bottom line cleared, the cursor kept.
  std::string ClearIndicatorFrame() const;
  // The status row's text alone (no move, no save), cut to the width.
  std::string IndicatorText(const Status& status, std::string_view notice,
                            std::chrono::system_clock::time_point now) const;

  // The alternate screen with the cursor hidden, and back. The menu and the
  // viewer are drawn there, so the child's screen is kept intact below.
  static std::string EnterAltScreen() { return "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l"; }
  static std::string ExitAltScreen() { return "\x1b[?1049l\x1b[?25h"; }

  // A menu box centred on the alternate screen, under the status row. With
  // processes, the first nine are listed below the items (1-9 open them).
  std::string MenuFrame(const Menu& menu, int selected, const std::vector<ProcessInfo>* processes) const;
  // The one-line input box.
  std::string InputFrame(std::string_view prompt, std::string_view value) const;
  // The whole screen: a header, the last lines of the output that fit
  // (control sequences taken out, cut by display columns) and a footer.
  std::string ProcessOutputFrame(std::string_view processID, std::string_view command, std::string_view state,
                                 std::string_view output) const;
  // A full-screen page of text with a title and a footer line (the status
  // summary).
  std::string TextPageFrame(std::string_view title, std::string_view text, std::string_view footer) const;

  // Geometry of MenuFrame, for tests: the box's top-left corner and size.
  struct Box {
    int row, col, width, height;
  };
  Box MenuBox(const Menu& menu, const std::vector<ProcessInfo>* processes) const;

 private:
  // Appends a move to (row, col) and content when the row is on screen.
  void put(std::string& out, int row, int col, std::string_view content) const;
  void box(std::string& out, int row, int col, int boxWidth, int boxHeight, std::string_view title) const;
  std::string page(std::string_view header, const std::vector<std::string>& lines, std::string_view footer) const;

  int width_ = 80;
  int height_ = 24;
};

}  // namespace zelk::overlay
