/*
 * Builds each screen as one string of cursor moves, colours and text, and writes nothing itself.
 * The frame methods work out a geometry from the terminal size, cut the text to it and hand it to
 * put, which drops what lies off the screen; box and page are the shared layouts on top of put.
 * Text from callers goes through OneLine or StripControlSequences before it is measured, so widths
 * count displayed columns and not bytes. The methods share only width_ and height_, so a SetSize
 * takes effect at the next frame built.
 */
#include "internal/overlay/renderer.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/overlay/text.h"

namespace zelk::overlay {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGray = "\x1b[90m";
constexpr std::string_view kProcessesRule = "\u2500 Processes (1-9 to view) \u2500";
constexpr std::string_view kMenuHelp = " \u2191\u2193 Navigate  Enter Select  Esc Close ";
constexpr std::string_view kMenuHelpShort = " \u2191\u2193 Enter Esc ";

// Repeats a whole string because the border character takes several bytes in UTF-8, which the fill
// constructor of std::string cannot repeat. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The match is exact; a state other than these two is drawn in gray.
std::string stateColour(const std::string& state) {
  if (state == "running") return "\x1b[32m";
  if (state == "failed") return "\x1b[31m";
  return std::string(kGray);
}

}  // namespace

// The floor of one keeps row 1 and column 1 valid for put and gives the centring sums below a real
// cell to clamp to.
void Renderer::SetSize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
}

// Rows and columns count from 1. A row off the screen is dropped rather than sent, since a
// terminal clamps such a move to its edge and the content would land on the last row. Content is
// appended uncut, so the caller must have cut it to the room it has.
void Renderer::put(std::string& out, int row, int col, std::string_view content) const {
  if (row < 1 || row > height_ || col > width_) return;
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row, std::max(1, col));
  out += content;
}

std::string Renderer::IndicatorText(const Status& status, std::string_view notice,
                                    std::chrono::system_clock::time_point now) const {
  std::vector<std::string> parts;
  switch (status.DaemonConnected) {
    case ConnectionStatus::Connected: {
      // A ping of zero or less shows no number, only the connected mark.
      std::string ping = status.DaemonPingMs > 0 ? fmt::format(" {}ms", status.DaemonPingMs) : "";
      parts.push_back(fmt::format("\x1b[32m\u25cf\x1b[0m daemon\x1b[90m{}\x1b[0m", ping));
      break;
    }
    case ConnectionStatus::Disconnected:
      parts.push_back("\x1b[33m\u25cb\x1b[0m daemon");
      break;
    case ConnectionStatus::Error:
      parts.push_back("\x1b[31m\u2717\x1b[0m daemon");
      break;
    default:
      parts.push_back("\x1b[90m\u25cb\x1b[0m daemon");
  }
  if (!notice.empty()) {
    parts.push_back(fmt::format("\x1b[33m{}\x1b[0m", OneLine(notice)));
  } else {
    int running = 0;
    for (const auto& p : status.Processes) running += p.State == "running" ? 1 : 0;
    if (running > 0) parts.push_back(fmt::format("\x1b[36m\u2699 {} proc\x1b[0m", running));
    if (!status.Proxies.empty()) {
      int withErrors = 0;
      for (const auto& p : status.Proxies) withErrors += p.HasErrors ? 1 : 0;
      if (withErrors == 0) {
        parts.push_back(fmt::format("\x1b[35m\u21c4 {} proxy\x1b[0m", status.Proxies.size()));
      } else {
        parts.push_back(fmt::format("\x1b[35m\u21c4 {} proxy\x1b[0m \x1b[31m({} err)\x1b[0m", status.Proxies.size(),
                                    withErrors));
      }
    }
    int recent = 0;
    // The bound is strict: an error exactly five minutes old is no longer counted.
    for (const auto& e : status.RecentErrors) recent += e.Timestamp > now - std::chrono::minutes(5) ? 1 : 0;
    if (recent > 0) parts.push_back(fmt::format("\x1b[31m\u26a0 {} errors\x1b[0m", recent));
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " \x1b[90m\u2502\x1b[0m ";
    joined += parts[i];
  }
  // The 10 covers the leading space, the six columns of Ctrl+P, the space after it and two spare
  // columns. At width 80 with 36 columns of parts the gap is 34, and the row ends at column 78.
  // When the parts leave no room the gap stays one space, and the cut below shortens the row from
  // the right.
  int gap = width_ - (VisibleLength(joined) + 10);
  std::string row = "\x1b[100m\x1b[37m ";
  row += joined;
  row.append(static_cast<size_t>(std::max(1, gap)), ' ');
  row += "\x1b[90mCtrl+P\x1b[0m\x1b[100m\x1b[37m ";
  // Never into the last column: a terminal that wraps there would scroll
  // the whole screen from the bottom row.
  row = TruncateVisible(row, std::max(0, width_ - 1));
  // Added after the cut, so the colours end here even when the row's own resets were cut away.
  row += kReset;
  return row;
}

std::string Renderer::IndicatorFrame(const Status& status, std::string_view notice,
                                     std::chrono::system_clock::time_point now) const {
  // The literals are split after \x1b because a hex escape takes every hex digit that follows, so
  // the 7 and the 8 would become part of it. Attributes are reset before the line is erased, since
  // many terminals erase with the current background colour.
  return fmt::format("\x1b" "7\x1b[{};1H\x1b[0m\x1b[2K{}\x1b" "8", height_, IndicatorText(status, notice, now));
}

std::string Renderer::ClearIndicatorFrame() const {
  return fmt::format("\x1b" "7\x1b[{};1H\x1b[0m\x1b[2K\x1b" "8", height_);
}

// Draws the border and fills the inside with spaces, which wipes what was there. Callers therefore
// draw the box first and their rows over it.
void Renderer::box(std::string& out, int row, int col, int boxWidth, int boxHeight, std::string_view title) const {
  int inner = std::max(0, boxWidth - 2);
  std::string top = std::string(kCyan) + "\u250c";
  if (!title.empty()) {
    std::string t = TruncateVisible(OneLine(title), std::max(0, inner - 2));
    // The 2 stands for the corners, so corners, title and both rules add up to boxWidth. For a
    // width of 26 and a title of 4 columns, a is 6, left is 9 and right is 11: 1 + 9 + 4 + 11 + 1
    // = 26.
    int a = VisibleLength(t) + 2;
    int left = std::max(0, (boxWidth - a - 2) / 2);
    int right = std::max(0, boxWidth - a - left);
    top += repeat("\u2500", left) + "\x1b[0m\x1b[1m" + t + "\x1b[0m" + std::string(kCyan) + repeat("\u2500", right);
  } else {
    top += repeat("\u2500", inner);
  }
  top += "\u2510";
  put(out, row, col, top);
  for (int i = 1; i <= boxHeight - 2; ++i) {
    put(out, row + i, col,
        std::string(kCyan) + "\u2502\x1b[0m" + std::string(static_cast<size_t>(inner), ' ') + std::string(kCyan) +
            "\u2502");
  }
  put(out, row + boxHeight - 1, col, std::string(kCyan) + "\u2514" + repeat("\u2500", inner) + "\u2518");
  out += kReset;
}

// Measures the same texts that MenuFrame draws, without their colours. A change to a row's format
// or position there needs the same change here, or rows are cut or run over the border.
Renderer::Box Renderer::MenuBox(const Menu& menu, const std::vector<ProcessInfo>* processes) const {
  int w = VisibleLength(OneLine(menu.Title)) + 4;
  for (const auto& it : menu.Items) w = std::max(w, VisibleLength(OneLine(it.Label)) + 6);
  int shown = 0;
  if (processes != nullptr) {
    shown = static_cast<int>(std::min<size_t>(processes->size(), 9));
    // The separator row fits inside the box too.
    if (shown > 0) w = std::max(w, VisibleLength(kProcessesRule) + 2);
    for (int k = 0; k < shown; ++k) {
      const auto& p = (*processes)[static_cast<size_t>(k)];
      w = std::max(w, VisibleLength(fmt::format(" [{}] {} ({})", k + 1, OneLine(p.ID), OneLine(p.State))) + 2);
    }
  }
  int items = static_cast<int>(menu.Items.size());
  // Without processes the four extra rows are two borders and a blank row above and below the
  // items. With them, the separator and one more blank row are added.
  int boxHeight = shown == 0 ? items + 4 : items + shown + 6;
  int startRow = (height_ - boxHeight) / 2;
  // The box sits one row above the centre: 14 rows on a height of 24 give 5, then 4. A box taller
  // than the screen starts at row 1, and put drops the rows that do not fit.
  startRow = startRow < 2 ? 1 : startRow - 1;
  // Leaves four columns free beside the box; a terminal too narrow for that gets four columns, or
  // its whole width if that is less.
  int boxWidth = std::min(width_ - 4, w + 4);
  if (boxWidth < 4) boxWidth = std::min(width_, 4);
  int startCol = (width_ - boxWidth) / 2;
  if (startCol < 1) startCol = 1;
  return Box{startRow, startCol, boxWidth, boxHeight};
}

std::string Renderer::MenuFrame(const Menu& menu, int selected, const std::vector<ProcessInfo>* processes) const {
  Box b = MenuBox(menu, processes);
  int inner = std::max(0, b.width - 2);
  std::string out;
  box(out, b.row, b.col, b.width, b.height, menu.Title);
  int items = static_cast<int>(menu.Items.size());
  for (int i = 0; i < items; ++i) {
    const auto& it = menu.Items[static_cast<size_t>(i)];
    std::string key = it.Shortcut == 0 ? " " : std::string(1, static_cast<char>(it.Shortcut));
    // Padding and then cutting makes the line exactly inner columns wide, so the highlight of the
    // selected item spans the box and the right border stays untouched.
    std::string line = TruncateVisible(PadRight(fmt::format(" [{}] {}", key, OneLine(it.Label)), inner), inner);
    if (i == selected) line = "\x1b[44m\x1b[37m\x1b[1m" + line + std::string(kReset);
    put(out, b.row + i + 2, b.col + 1, line);
  }
  int shown = processes == nullptr ? 0 : static_cast<int>(std::min<size_t>(processes->size(), 9));
  if (shown > 0) {
    put(out, b.row + 2 + items, b.col + 1,
        std::string(kGray) + TruncateVisible(PadCenter(kProcessesRule, inner), inner) +
            std::string(kReset));
    for (int k = 0; k < shown; ++k) {
      const auto& p = (*processes)[static_cast<size_t>(k)];
      std::string line = fmt::format(" [\x1b[36m{}\x1b[0m] {} {}({})\x1b[0m", k + 1, OneLine(p.ID), stateColour(p.State),
                                     OneLine(p.State));
      put(out, b.row + 3 + items + k, b.col + 1, TruncateVisible(PadRight(line, inner), inner));
    }
  }
  // The help sits in the bottom border; a narrow box gets the short one.
  std::string_view help = VisibleLength(kMenuHelp) <= inner ? kMenuHelp : kMenuHelpShort;
  put(out, b.row + b.height - 1, b.col + 1,
      std::string(kGray) + TruncateVisible(PadCenter(help, inner), inner) + std::string(kReset));
  return out;
}

std::string Renderer::InputFrame(std::string_view prompt, std::string_view value) const {
  const std::string cleanPrompt = OneLine(prompt);
  int inputWidth = std::max(40, VisibleLength(cleanPrompt) + 4);
  inputWidth = std::min(inputWidth, width_ - 4);
  if (inputWidth < 8) inputWidth = std::min(width_, 8);
  int startCol = std::max(1, (width_ - inputWidth) / 2);
  int startRow = (height_ - 5) / 2;
  startRow = startRow < 2 ? 1 : startRow - 1;
  std::string out;
  box(out, startRow, startCol, inputWidth, 5, cleanPrompt);
  // The 6 covers both borders, the space after the left one, the two columns of the prompt mark
  // and the cursor cell. A box of 40 leaves 34 columns for the value.
  int room = std::max(0, inputWidth - 6);
  // The tail is kept because typing happens at the end, so the newest characters stay in view.
  std::string shown = TailColumns(OneLine(value), room);
  int rest = std::max(0, room - VisibleLength(shown));
  // The white cell is a drawn cursor, as EnterAltScreen hides the real one. The spaces after it
  // fill the row up to the right border.
  put(out, startRow + 2, startCol + 2,
      "\x1b[36m> \x1b[0m" + shown + "\x1b[47m \x1b[0m" + std::string(static_cast<size_t>(rest), ' '));
  int inner = std::max(0, inputWidth - 2);
  put(out, startRow + 4, startCol + 1,
      std::string(kGray) + TruncateVisible(PadCenter(" Enter Submit  Esc Cancel ", inner), inner) +
          std::string(kReset));
  return out;
}

// The shared full-screen layout: header, rule, text from row 3 to height_ - 2, a blank row and the
// footer. Lines must come already wrapped to the width, as they are not cut here.
std::string Renderer::page(std::string_view header, const std::vector<std::string>& lines,
                           std::string_view footer) const {
  std::string out = "\x1b[0m\x1b[2J\x1b[H\x1b[?25l";
  put(out, 1, 1,
      "\x1b[2K\x1b[100m\x1b[37m\x1b[1m" + TruncateVisible(PadRight(header, width_), width_) + std::string(kReset));
  if (height_ >= 2) put(out, 2, 1, "\x1b[2K" + std::string(kGray) + repeat("\u2500", width_) + std::string(kReset));
  int room = std::max(0, height_ - 4);
  // Keeps the last lines when there are too many: with a height of 24 the room is 20, so 102 lines
  // start at index 82.
  size_t first = lines.size() > static_cast<size_t>(room) ? lines.size() - static_cast<size_t>(room) : 0;
  int row = 3;
  for (size_t i = first; i < lines.size(); ++i, ++row) put(out, row, 1, "\x1b[2K" + lines[i]);
  for (; row <= height_ - 2; ++row) put(out, row, 1, "\x1b[2K");
  if (height_ >= 3) {
    put(out, height_, 1,
        "\x1b[2K\x1b[100m\x1b[37m" + TruncateVisible(PadCenter(footer, width_), std::max(0, width_ - 1)) +
            std::string(kReset));
  }
  return out;
}

std::string Renderer::ProcessOutputFrame(std::string_view processID, std::string_view command,
                                         std::string_view state, std::string_view output) const {
  // Stripped before splitting and wrapping, so no escape sequence is counted as columns or broken
  // across two rows.
  std::string plain = StripControlSequences(output);
  std::vector<std::string> lines;
  size_t start = 0;
  // The test includes start == size, so empty output still gives one empty line and text after the
  // last line feed is handled even when it is empty.
  while (start <= plain.size()) {
    size_t nl = plain.find('\n', start);
    std::string_view line = std::string_view(plain).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    for (auto& piece : WrapColumns(line, width_)) lines.push_back(std::move(piece));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A trailing line feed ends the last line; it opens no empty one.
  if (!plain.empty() && plain.back() == '\n' && !lines.empty() && lines.back().empty()) lines.pop_back();
  std::string header =
      fmt::format(" Process: {} | Command: {} | State: {} ", OneLine(processID), OneLine(command), OneLine(state));
  return page(header, lines, " Press any key to close ");
}

std::string Renderer::TextPageFrame(std::string_view title, std::string_view text, std::string_view footer) const {
  std::string plain = StripControlSequences(text);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= plain.size()) {
    size_t nl = plain.find('\n', start);
    std::string_view line = std::string_view(plain).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Wrapped two columns short of the width, which leaves room for the leading space and a free
    // column on the right.
    for (auto& piece : WrapColumns(line, std::max(1, width_ - 2))) lines.push_back(" " + piece);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return page(fmt::format(" {} ", OneLine(title)), lines, OneLine(footer));
}

}  // namespace zelk::overlay
