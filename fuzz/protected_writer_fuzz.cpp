// Fuzz target for the protected writer's parser: the input is a child's
// output. The same bytes written whole, a byte at a time and in pieces must
// give the same terminal output; every write is counted whole; held bytes
// stay within the caps and the output within a fixed growth of the input.
// Scroll-region writes asked for between pieces must be the region itself.
//
// And the point of the writer: on a real terminal (libvterm) whose protected
// rows hold the status row, the child's bytes leave those rows alone, or the
// writer asks for a redraw. The redraw is done as the wrapper does it (the
// region written again, the status row drawn through WriteOverlay), so the
// next piece starts from a whole status row again.
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/base/utf8.h"
#include "internal/overlay/protected_writer.h"

namespace zelk::fuzz {
namespace {

using overlay::FilterConfig;
using overlay::FuncWriter;
using overlay::ProtectedWriter;
using overlay::WriteResult;

constexpr size_t kMaxHeld = std::max(ProtectedWriter::kMaxHeldString, ProtectedWriter::kMaxHeldCSI);

struct Run {
  std::string out;
  std::vector<std::string> regions;
  bool inRegion = false;
  FuncWriter sink{[this](std::string_view d) -> WriteResult {
    (inRegion ? regions.emplace_back() : out).append(d);
    return {d.size(), std::nullopt};
  }};
};

void feed(std::string_view in, size_t step, int height, int protect, Run& run, bool regions) {
  auto w = ProtectedWriter::New(run.sink, 80, height, FilterConfig{.ProtectBottomRows = protect});
  for (size_t i = 0; i < in.size(); i += step) {
    std::string_view piece = in.substr(i, step);
    WriteResult r = w->Write(piece);
    Check(r.count == piece.size() && r.ok(), "write not counted whole");
    Check(w->HeldBytes() <= kMaxHeld, "held bytes past the cap", fmt::format("{}", w->HeldBytes()));
    if (regions && (static_cast<unsigned char>(piece[0]) & 7) == 0) {
      run.inRegion = true;
      w->EnforceScrollRegion();
      run.inRegion = false;
    }
  }
}

// A small terminal; the status row is a row of kMark.
constexpr int kCols = 12;
constexpr uint32_t kMark = 'P';

class Screen {
 public:
  explicit Screen(int rows) : rows_(rows) {
    vt_ = vterm_new(rows, kCols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // libvterm keeps a UTF-8 character cut by a control pending across it
  // and prints its U+FFFD with the next text, wherever the cursor is then
  // (in the status row, when the overlay draws next); terminals replace it
  // where it was cut. Each write reaches the model with its invalid bytes
  // replaced already. (The writer holds a character cut between writes.)
  void Feed(std::string_view bytes) {
    std::string valid = ValidUTF8(bytes);
    vterm_input_write(vt_, valid.data(), valid.size());
  }
  bool RowMarked(int row) const {
    for (int col = 0; col < kCols; ++col) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{row - 1, col}, &cell);
      if (cell.chars[0] != kMark) return false;
    }
    return true;
  }
  std::string Dump() const {
    std::string all;
    for (int row = 0; row < rows_; ++row) {
      for (int col = 0; col < kCols; ++col) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
        uint32_t c = cell.chars[0];
        all += c == 0 ? ' ' : (c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c));
      }
      all += '\n';
    }
    return all;
  }

 private:
  int rows_;
  ::VTerm* vt_;
  ::VTermScreen* screen_;
};

// The status row as the overlay draws it: saved cursor, each protected row
// cleared and written, cursor restored.
std::string statusFrame(int height, int protect) {
  std::string frame = "\0337";
  for (int row = height - protect + 1; row <= height; ++row) {
    frame += fmt::format("\033[{};1H\033[0m\033[2K{}", row, std::string(kCols, static_cast<char>(kMark)));
  }
  return frame + "\0338";
}

// Where libvterm (0.1.4) parts from xterm, VTE and the writer's other
// terminals, the input is changed so that the model stands for them:
// - it lets the relative moves down (CUD, CNL, VPR) pass the bottom margin:
//   their final bytes are swapped for ones that move sideways or up;
// - it can loop for good on a repeat of the last character (REP), which is
//   swapped for a move right the same way;
// - it prints the contents of SOS, PM and APC strings, which terminals
//   swallow: these open a device control string instead, which the writer
//   reads the same way and libvterm swallows too.
std::string asTerminalsRead(std::string_view in) {
  std::string out(in);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c == 'B') c = 'C';
    else if (c == 'E') c = 'F';
    else if (c == 'e' || c == 'b') c = 'a';
    else if ((c == 'X' || c == '^' || c == '_') && i > 0 && out[i - 1] == '\033') c = 'P';
  }
  return out;
}

// libvterm (0.1.4) writes past its parameter array on a control sequence
// of more than 16 parameters and sub-parameters: inputs that may hold one
// are not shown to it.
bool manyParameters(std::string_view in) {
  return std::count(in.begin(), in.end(), ';') + std::count(in.begin(), in.end(), ':') >= 15;
}

void checkScreen(std::string_view child, size_t step, int height, int protect) {
  if (manyParameters(child)) return;
  const std::string in = asTerminalsRead(child);
  Screen screen(height);
  FuncWriter term{[&screen](std::string_view d) -> WriteResult {
    screen.Feed(d);
    return {d.size(), std::nullopt};
  }};
  // Saved cursors held for good, so whether the region waits does not depend
  // on how fast the run goes.
  auto w = ProtectedWriter::New(term, kCols, height,
                                FilterConfig{.ProtectBottomRows = protect, .SavedCursorHold = std::chrono::hours(1)});
  const std::string frame = statusFrame(height, protect);
  screen.Feed(frame);
  (void)w->EnforceScrollRegion();
  for (size_t i = 0; i < in.size(); i += step) {
    std::string_view piece = std::string_view(in).substr(i, step);
    (void)w->Write(piece);
    bool whole = true;
    for (int row = height - protect + 1; row <= height; ++row) whole = whole && screen.RowMarked(row);
    if (!whole && !w->RedrawPending()) {
      Violated("the child's bytes reached the status row and no redraw was asked for",
               in.substr(0, i + piece.size()) + "\n---\n" + screen.Dump());
    }
    if (w->TakeRedrawRequest()) {
      (void)w->EnforceScrollRegion();
      (void)w->WriteOverlay(frame, term);
    }
  }
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  if (size < 2 || size > 4096) return 0;  // longer outputs only make the run slower
  int height = 1 + data[0] % 60;
  int protect = data[1] % 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  Run whole, bytes, pieces, withRegions;
  feed(in, in.size() + 1, height, protect, whole, false);
  feed(in, 1, height, protect, bytes, false);
  feed(in, 1 + size % 13, height, protect, pieces, false);
  Check(bytes.out == whole.out, "byte-at-a-time output differs", in);
  Check(pieces.out == whole.out, "output in pieces differs", in);
  Check(whole.out.size() <= 8 * in.size() + 64, "output grew past the bound", in);

  feed(in, 1 + size % 7, height, protect, withRegions, true);
  // A region write sets the child's region or all of the free rows, and
  // never one that reaches the protected rows.
  const int free = std::max(1, height - protect);
  for (const auto& r : withRegions.regions) {
    if (r.empty()) continue;
    int top = 0, bottom = 0, end = 0;
    bool parsed = std::sscanf(r.c_str(), "\0337\033[%d;%dr\0338%n", &top, &bottom, &end) == 2 &&
                  static_cast<size_t>(end) == r.size();
    Check(parsed && top >= 1 && bottom <= free && (top < bottom || (top == 1 && bottom == free)),
          "region write is not a region above the protected rows", r);
  }

  // The child keeps at least two rows: a scroll region has two or more.
  int screenProtect = 1 + data[1] % 3;
  int screenHeight = screenProtect + 2 + data[0] % 9;
  checkScreen(in, 1 + size % 5, screenHeight, screenProtect);
  return 0;
}
