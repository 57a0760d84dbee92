// The protected writer's byte rewriting, checked as tables of child output
// against what reaches the terminal, fed whole, a byte at a time and in
// random pieces.
#include "internal/overlay/protected_writer.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;

constexpr char kRegion39[] = "\0337\033[1;39r\0338";

// Records every write the protected writer makes to the terminal.
struct Capture {
  std::vector<std::string> writes;
  std::optional<Error> fail;
  FuncWriter writer{[this](std::string_view data) -> WriteResult {
    writes.emplace_back(data);
    if (fail) return {0, fail};
    return {data.size(), std::nullopt};
  }};
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

std::unique_ptr<ProtectedWriter> newWriter(Writer& out, int height = 40) {
  return ProtectedWriter::New(out, 80, height, FilterConfig{.ProtectBottomRows = 1});
}

// Feeds data in pieces cut by `cut` and returns everything written.
template <typename Cut>
std::string feedCut(std::string_view data, Cut cut, bool* redraw = nullptr) {
  Capture cap;
  auto w = newWriter(cap.writer);
  size_t i = 0;
  while (i < data.size()) {
    size_t n = std::min(cut(), data.size() - i);
    WriteResult r = w->Write(data.substr(i, n));
    EXPECT_EQ(r.count, n);
    EXPECT_TRUE(r.ok());
    i += n;
  }
  if (redraw) *redraw = w->RedrawPending();
  return cap.all();
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
  bool redraw;
};

std::vector<Case> rewriteCases() {
  std::string region = kRegion39;
  return {
      {"text", "hello\r\nworld", "hello\r\nworld", false},
      {"move into the protected row", "\033[50;1H", "\033[39;1H", true},
      {"move onto the protected row", "\033[40;7f", "\033[39;7f", true},
      {"move above it is normalised", "\033[10;5H", "\033[10;5H", false},
      {"home", "\033[H", "\033[1;1H", false},
      {"empty row", "\033[;5H", "\033[1;5H", false},
      {"huge row saturates", "\033[99999999999;2H", "\033[39;2H", true},
      {"line position", "\033[45d", "\033[39d", true},
      {"line position above", "\033[7d", "\033[7d", false},
      {"region default", "\033[r", "\033[1;39r", false},
      {"region past the protected row", "\033[5;60r", "\033[5;39r", false},
      {"region inside", "\033[5;20r", "\033[5;20r", false},
      {"region upside down is dropped", "\033[30;20r", "", false},
      {"region below the protected row is dropped", "\033[45;50r", "", false},
      {"bytes above 0x7f inside a move are dropped", "\033\xff[5\xc3\xa9" "0;1H", "\033[39;1H", true},
      {"alternate screen on", "\033[?1049h", "", false},
      {"alternate screen off", "\033[?1049l", "", false},
      {"old alternate screens", "\033[?47h\033[?1047l", "", false},
      {"other private mode", "\033[?25l", "\033[?25l", false},
      {"mode list keeps the other modes", "\033[?1049;25h", "\033[?25h", false},
      {"alternate screen later in the list", "\033[?25;1049;1h", "\033[?25;1h", false},
      {"non-private 1049 passes", "\033[1049h", "\033[1049h", false},
      {"osc ended by BEL", "\033]0;title\a", "\033]0;title\a", false},
      {"osc ended by ST", "\033]0;title\033\\", "\033]0;title\033\\", false},
      {"osc with ESC inside", "\033]0;a\033xb\a", "\033]0;a\033xb\a", false},
      {"dcs", "\033Pq#0;2;0;0;0\033\\", "\033Pq#0;2;0;0;0\033\\", false},
      {"dcs ended by 8-bit ST", "\033Pabc\x9c", "\033Pabc\x9c", false},
      {"apc and pm and sos", "\033_a\033\\\033^b\033\\\033Xc\033\\", "\033_a\033\\\033^b\033\\\033Xc\033\\", false},
      {"erase display", "\033[2J", "\033[2J", true},
      {"erase scrollback", "\033[3J", "\033[3J", true},
      {"erase below", "\033[J", "\033[J", true},
      {"erase above", "\033[1J", "\033[1J", false},
      {"full reset sets the region again", "\033c", "\033c" + region, true},
      {"soft reset sets the region again", "\033[!p", "\033[!p" + region, true},
      {"column mode sets the region again", "\033[?3l", "\033[?3l" + region, true},
      {"charset designation is no reset", "\033(c", "\033(c", false},
      {"screen alignment sets the region again", "\033#8", "\033#8" + region, true},
      {"double-height line is no alignment", "\033#3", "\033#3", false},
      {"cursor down passes", "\033[10;5H\033[5B", "\033[10;5H\033[5B", false},
      {"cursor down to the margin passes", "\033[10;5H\033[50B", "\033[10;5H\033[50B", true},
      {"cursor up passes", "\033[3A", "\033[3A", false},
      {"rectangle attributes are no region", "\033[1;2;3;4;1$r", "\033[1;2;3;4;1$r", false},
      {"private r passes", "\033[?1r", "\033[?1r", false},
      {"sub-parameters pass", "\033[38:2::255:0:0m", "\033[38:2::255:0:0m", false},
      {"malformed is dropped to its final byte", "\033[5<x", "", false},
      {"parameter after an intermediate is dropped", "\033[5 1H", "", false},
      {"sub-parameter first", "\033[:J", "\033[:J", true},
      {"private marker <", "\033[<1;2;3M", "\033[<1;2;3M", false},
      {"ESC restarts a sequence", "\033[5\033[50;1H", "\033[39;1H", true},
      {"ESC restarts an escape", "\033\033[50;1H", "\033[39;1H", true},
      {"ESC before a dropped sequence leaves no ESC", "\033\033[5?x[2J", "[2J", false},
      {"control inside a sequence runs first", "\033[5\n0;1H", "\n\033[39;1H", true},
      {"CAN cancels a sequence", "\033[50\x18;1H", "\033[50\x18;1H", false},
      {"ESC ends an osc and starts a move", "\033]0;a\033[50;1H", "\033]0;a\033[39;1H", true},
      {"ESC ends a dcs", "\033Pq#0\033[45d", "\033Pq#0\033[39d", true},
      {"ESC ends an apc, a pm, an sos", "\033_a\033[45d\033^b\033[45d\033Xc\033[45d",
       "\033_a\033[39d\033^b\033[39d\033Xc\033[39d", true},
      {"CAN aborts an osc", "\033]0;t\x18\033[50;1H", "\033]0;t\x18\033[39;1H", true},
      {"SUB aborts a dcs", "\033Pq\x1a\033[50;1H", "\033Pq\x1a\033[39;1H", true},
      {"ESC ESC inside a string", "\033]0;a\033\033[50;1H", "\033]0;a\033[39;1H", true},
      {"DEL inside a move is skipped", "\033[4\x7f" "0;1H", "\033[39;1H", true},
      {"DEL in an escape is skipped", "\033\x7f[50;1H", "\033[39;1H", true},
      {"DEL inside a region is skipped", "\033[5;6\x7f" "0r", "\033[5;39r", false},
      {"escape sequences pass", "\0337\033(B\033=\0338", "\0337\033(B\033=\0338", false},
      {"utf-8 text", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", false},
  };
}

// Every rewrite holds however the input is cut into writes.
TEST(ProtectedWriter, RewritesInAnyChunking) {
  std::mt19937 rng(7);
  for (const Case& c : rewriteCases()) {
    SCOPED_TRACE(c.name);
    bool redraw = false;
    EXPECT_EQ(feedCut(c.in, [&] { return c.in.size(); }, &redraw), c.out);
    EXPECT_EQ(redraw, c.redraw);
    EXPECT_EQ(feedCut(c.in, [] { return size_t{1}; }), c.out);
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(feedCut(c.in, [&] { return size_t{1} + rng() % 4; }), c.out);
    }
  }
}

// All cases in one stream, cut at random: the parser carries no state from
// one sequence into the next.
TEST(ProtectedWriter, StreamOfAllCases) {
  std::string in, out;
  for (const Case& c : rewriteCases()) {
    in += c.in;
    out += c.out;
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(feedCut(in, [&] { return size_t{1} + rng() % 9; }), out);
  }
}

// A split sequence is held: nothing is written until it is complete, and
// each write of the child makes at most one write to the terminal.
TEST(ProtectedWriter, HoldsSplitSequences) {
  Capture cap;
  auto w = newWriter(cap.writer);
  EXPECT_EQ(w->Write("\033[3").count, 3u);
  EXPECT_TRUE(cap.writes.empty());
  w->Write("9;1H");
  ASSERT_EQ(cap.writes.size(), 1u);
  EXPECT_EQ(cap.writes[0], "\033[39;1H");
  w->Write("ab\033[50;1Hcd\033]0;t");
  ASSERT_EQ(cap.writes.size(), 2u);
  EXPECT_EQ(cap.writes[1], "ab\033[39;1Hcd");
}

// The terminal's write error is returned with the full count, so the copy
// loop reading the child goes on.
TEST(ProtectedWriter, ReportsWriteErrorWithFullCount) {
  Capture cap;
  cap.fail = Error("broken pipe");
  auto w = newWriter(cap.writer);
  WriteResult r = w->Write("hello");
  EXPECT_EQ(r.count, 5u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "broken pipe");
  r = w->Write("\033[");  // held: nothing written, no error
  EXPECT_EQ(r.count, 2u);
  EXPECT_TRUE(r.ok());
}

// The region the writer sets is wrapped in a cursor save and restore, and
// follows the size.
TEST(ProtectedWriter, SetSizeWritesTheRegion) {
  Capture cap;
  auto w = newWriter(cap.writer);
  EXPECT_TRUE(w->EnforceScrollRegion().ok());
  EXPECT_EQ(cap.all(), kRegion39);
  cap.writes.clear();
  w->SetSize(100, 30);
  EXPECT_EQ(cap.all(), "\0337\033[1;29r\0338");
  cap.writes.clear();
  w->Write("\033[30;4H\033[r");
  EXPECT_EQ(cap.all(), "\033[29;4H\033[1;29r");
  cap.writes.clear();
  w->SetSize(80, 1);  // nothing left for the child: the region is row 1
  EXPECT_EQ(cap.all(), "\0337\033[1;1r\0338");
}

// A region the child sets for itself (an editor scrolling part of its
// screen) is the one the writer's own region writes set again; below it,
// line feeds reach the terminal's last row, so output asks for a redraw
// until the child moves the cursor to a row of its own.
TEST(ProtectedWriter, KeepsTheChildsOwnRegion) {
  Capture cap;
  auto w = newWriter(cap.writer);
  w->Write("\033[5;20r");
  w->TakeRedrawRequest();
  cap.writes.clear();
  EXPECT_TRUE(w->EnforceScrollRegion().ok());
  EXPECT_EQ(cap.all(), "\0337\033[5;20r\0338");
  w->Write("\033[30;1Hline\n");
  EXPECT_TRUE(w->TakeRedrawRequest());
  w->Write("\033[5;50r");  // cut to the free rows: 5;39 is the child's own
  w->TakeRedrawRequest();
  cap.writes.clear();
  EXPECT_TRUE(w->EnforceScrollRegion().ok());
  EXPECT_EQ(cap.all(), "\0337\033[5;39r\0338");
  w->Write("\033[r\n");
  EXPECT_FALSE(w->TakeRedrawRequest());
  // A soft reset gives the region back but leaves the cursor where it
  // was, perhaps in the status row, until the child moves it to a row.
  w->Write("\033[2;10r\033[20;1H\n\033[!p");
  w->TakeRedrawRequest();
  w->Write("text");
  EXPECT_TRUE(w->TakeRedrawRequest());
  w->Write("\033[5;1Htext");
  EXPECT_FALSE(w->TakeRedrawRequest());
  cap.writes.clear();
  EXPECT_TRUE(w->EnforceScrollRegion().ok());
  EXPECT_EQ(cap.all(), kRegion39);

  w->Write("\033[2;10r");
  cap.writes.clear();
  w->SetSize(80, 30);  // the terminal drops the region on a resize
  EXPECT_EQ(cap.all(), "\0337\033[1;29r\0338");
  w->Write("\033[2;10r\033c");  // and on a reset
  cap.writes.clear();
  EXPECT_TRUE(w->EnforceScrollRegion().ok());
  EXPECT_EQ(cap.all(), "\0337\033[1;29r\0338");
}

// Unterminated strings are passed on once they outgrow the cap: later output
// is not held back, and the parser is back in step after the terminator.
TEST(ProtectedWriter, LongStringsArePassedOn) {
  for (std::string open : {"\033]0;", "\033P", "\033_", "\033^", "\033X"}) {
    SCOPED_TRACE(open.substr(1));
    Capture cap;
    auto w = newWriter(cap.writer);
    std::string body(ProtectedWriter::kMaxHeldString, 'x');
    w->Write(open);
    w->Write(body);
    EXPECT_EQ(cap.all(), open + body);
    EXPECT_EQ(w->HeldBytes(), 0u);
    cap.writes.clear();
    w->Write("more");
    EXPECT_EQ(cap.all(), "more");
    // A region asked for now would cut the string: it waits for the end.
    cap.writes.clear();
    w->EnforceScrollRegion();
    EXPECT_EQ(cap.all(), "");
    w->Write("\033\\\033[50;1H");
    EXPECT_EQ(cap.all(), std::string("\033\\") + kRegion39 + "\033[39;1H");
  }
}

// A string held past its time is passed on, so a stray string start that
// nothing ends does not stall the screen; an ESC last stays held until the
// next byte tells whether it ends the string.
TEST(ProtectedWriter, StaleStringIsPassedOn) {
  Capture cap;
  auto w = newWriter(cap.writer);
  w->Write("a\033]0;ti");
  EXPECT_EQ(cap.all(), "a");
  EXPECT_FALSE(w->FlushStaleString(std::chrono::steady_clock::time_point{}));
  auto late = std::chrono::steady_clock::now() + ProtectedWriter::kMaxHeldStringTime;
  EXPECT_TRUE(w->FlushStaleString(late));
  EXPECT_FALSE(w->FlushStaleString(late));
  EXPECT_EQ(cap.all(), "a\033]0;ti");
  EXPECT_EQ(w->HeldBytes(), 0u);
  cap.writes.clear();
  w->Write("tle\033");
  EXPECT_EQ(cap.all(), "tle");
  w->EnforceScrollRegion();  // waits for the string's end
  w->Write("\\\033[50;1H");
  EXPECT_EQ(cap.all(), std::string("tle\033\\") + kRegion39 + "\033[39;1H");

  cap.writes.clear();
  w->Write("\033Pq\033");
  EXPECT_TRUE(w->FlushStaleString(std::chrono::steady_clock::now() + ProtectedWriter::kMaxHeldStringTime));
  EXPECT_EQ(cap.all(), "\033Pq");
  w->Write("[50;1H");
  EXPECT_EQ(cap.all(), "\033Pq\033[39;1H");

  // Left open with nothing more, a passed-on string is ended, and the
  // overlay and the region that waited for it are written again.
  cap.writes.clear();
  w->Write("\033]0;x");
  auto stale = std::chrono::steady_clock::now() + ProtectedWriter::kMaxHeldStringTime;
  EXPECT_TRUE(w->FlushStaleString(stale));
  EXPECT_FALSE(w->WriteOverlay("F", cap.writer));
  w->EnforceScrollRegion();
  EXPECT_EQ(cap.all(), "\033]0;x");
  EXPECT_TRUE(w->FlushStaleString(stale + std::chrono::hours(1)));
  EXPECT_TRUE(w->WriteOverlay("F", cap.writer));
  EXPECT_EQ(cap.all(), std::string("\033]0;x\033\\") + kRegion39 + "F");
}

// A UTF-8 character cut between two writes goes out whole with the second,
// so an overlay frame written between them does not split it.
TEST(ProtectedWriter, HoldsACutCharacter) {
  Capture cap;
  auto w = newWriter(cap.writer);
  w->Write("caf\xc3");
  EXPECT_EQ(w->HeldBytes(), 1u);
  EXPECT_TRUE(w->WriteOverlay("F", cap.writer));
  w->Write("\xa9 \xe2\x9c");
  w->Write("\x93\xff");
  EXPECT_EQ(w->HeldBytes(), 0u);
  EXPECT_EQ(cap.all(), "cafF\xc3\xa9 \xe2\x9c\x93\xff");
}

// The overlay's frame turns origin mode off inside its save and restore,
// so that its rows are the screen's even when the child's are not.
TEST(ProtectedWriter, OverlayFrameLeavesOriginMode) {
  Capture cap;
  auto w = newWriter(cap.writer);
  w->Write("\033[2;20r\033[?6h");
  cap.writes.clear();
  EXPECT_TRUE(w->WriteOverlay("\0337\033[40;1HF\0338", cap.writer));
  EXPECT_TRUE(w->WriteOverlay("F", cap.writer));
  EXPECT_EQ(cap.all(), "\0337\033[?6l\033[40;1HF\0338F");
}

// The region written while the child holds a saved cursor waits for the
// child's restore, and follows it.
TEST(ProtectedWriter, RegionWaitsForTheChildsRestore) {
  for (auto [save, restore] : {std::pair{"\0337", "\0338"}, std::pair{"\033[s", "\033[u"}}) {
    Capture cap;
    auto w = ProtectedWriter::New(cap.writer, 80, 40,
                                  FilterConfig{.ProtectBottomRows = 1, .SavedCursorHold = std::chrono::hours(1)});
    w->Write(save);
    cap.writes.clear();
    w->EnforceScrollRegion();
    w->SetSize(80, 42);
    w->SetProtectBottomRows(1);
    EXPECT_EQ(cap.all(), "");
    EXPECT_TRUE(w->TakeRedrawRequest());
    w->Write(std::string("x") + restore + "y");
    EXPECT_EQ(cap.all(), std::string("x") + restore + "\0337\033[40;1H\033[0m\033[2K\033[1;41r\0338y");
  }
}

// A control sequence too long for any program is dropped whole, and what
// follows it is filtered again.
TEST(ProtectedWriter, OverlongSequenceIsDropped) {
  std::string params;
  while (params.size() < 2 * ProtectedWriter::kMaxHeldCSI) params += "1;";
  std::mt19937 rng(3);
  std::string in = "a\033[" + params + "50Hb\033[50;1H";
  EXPECT_EQ(feedCut(in, [&] { return in.size(); }), "ab\033[39;1H");
  EXPECT_EQ(feedCut(in, [&] { return size_t{1} + rng() % 100; }), "ab\033[39;1H");
}

// Moves the writer follows are kept as the cursor position.
TEST(ProtectedWriter, TracksCursor) {
  Capture cap;
  auto w = newWriter(cap.writer);
  EXPECT_EQ(w->CursorPosition(), std::make_pair(0, 0));
  w->Write("\033[10;5H");
  EXPECT_EQ(w->CursorPosition(), std::make_pair(10, 5));
  w->Write("\033[3A");
  EXPECT_EQ(w->CursorPosition(), std::make_pair(7, 5));
  w->Write("\033[50B");  // the terminal stops at the region's bottom
  EXPECT_EQ(w->CursorPosition(), std::make_pair(39, 5));
  w->Write("\033[99A\033[20d");
  EXPECT_EQ(w->CursorPosition(), std::make_pair(20, 5));
}

// The ticker calls OnRedraw after damage, once per request, and not after
// Stop.
TEST(ProtectedWriter, RedrawTicker) {
  Capture cap;
  std::atomic<int> redraws{0};
  auto w = ProtectedWriter::New(cap.writer, 80, 40,
                                FilterConfig{.ProtectBottomRows = 1, .RedrawInterval = 2ms, .OnRedraw = [&] {
                                               redraws.fetch_add(1);
                                             }});
  w->Write("\033[2J\033[50;1H\033c");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (redraws.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(redraws.load(), 1);
  EXPECT_FALSE(w->RedrawPending());
  w->RequestRedraw();
  while (redraws.load() == 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(redraws.load(), 2);
  w->Stop();
  w->Write("\033[2J");
  EXPECT_TRUE(w->RedrawPending());
  EXPECT_EQ(redraws.load(), 2);
  w->Stop();  // a second Stop is harmless
}

}  // namespace
}  // namespace zelk::overlay
