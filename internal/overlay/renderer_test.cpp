// The overlay's text handling, key decoding and frames, read back through a
// real terminal (libvterm).
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/overlay/escape_reader.h"
#include "internal/overlay/menu.h"
#include "internal/overlay/renderer.h"
#include "internal/overlay/text.h"
#include "internal/overlay/vterm_screen_test_util.h"

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;

// Every form a terminal sends a key in: each read whole, named, and its
// bytes kept exactly (the router passes what it does not use to the child).
TEST(EscapeReader, Keys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
    bool pendingAfter = false;
  };
  const std::vector<Case> cases = {
      {"j\x10", {"j", "\x10"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
      {"\x1b[H\x1b[F\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~", {"Home", "End", "Delete", "PageUp", "PageDown", "Home", "End"}},
      {"\x1bx\x1b\x1b", {"Escape+x", "Escape+\x1b"}},
      // Application cursor and keypad modes (SS3).
      {"\x1bOA\x1bOB\x1bOH\x1bOM\x1bOq", {"Up", "Down", "Home", "\r", "1"}},
      // Modifiers on arrows, kitty event types; a release is nothing.
      {"\x1b[1;5A\x1b[1;1:1B\x1b[1;1:3B", {"Up", "Down", ""}},
      // The kitty keyboard protocol: Ctrl+P, Escape, Enter, Backspace, a
      // letter, a shifted letter, Alt, Caps Lock, a release, Super+P, a
      // functional key of the private-use area.
      {"\x1b[112;5u\x1b[27u\x1b[13u\x1b[127u\x1b[106u\x1b[114;2u\x1b[120;3u",
       {"\x10", "Escape", "\r", "\x7f", "j", "R", "Escape+x"}},
      {"\x1b[112;69u\x1b[112;5:3u\x1b[112;9u\x1b[57399u\x1b[97;1;233u", {"\x10", "", "", "", "\xc3\xa9"}},
      // xterm's modifyOtherKeys.
      {"\x1b[27;5;112~\x1b[27;1;13~", {"\x10", "\r"}},
      // Mouse reports (X10, SGR press and release, urxvt) and focus.
      {"\x1b[M !!\x1b[M\xff\xff\xff\x1b[<0;12;5M\x1b[<0;12;5m\x1b[32;10;5M\x1b[I\x1b[O", {"", "", "", "", "", "", ""}},
      // The terminal's own answers are not keys.
      {"\x1b[?62;22c\x1b[12;40R", {"", ""}},
      // Bracketed paste: nothing inside is a key, an ESC inside included.
      {"\x1b[200~a\x10\x1b[A\x1b[201~k", {"PasteStart", "", "", "", "PasteEnd", "k"}},
      // A byte no sequence holds ends the sequence and counts on its own.
      {"\x1b[12\x10", {"", "\x10"}},
      {"\x1bO\x03", {"Escape+O", "\x03"}},
      {"\x1bO1 x", {"", " ", "x"}},
      {"\x1b", {}, true},
      {"\x1b[1;5", {}, true},
      // Too long to hold: read on to its final byte, as nothing.
      {"\x1b[" + std::string(70, '1') + "Ak", {"", "", "", "", "", "", "", "", "", "k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EscapeSequenceReader r;
    std::vector<EscapeSequenceReader::Key> keys;
    for (char b : c.bytes) r.Feed(b, keys);
    EXPECT_EQ(r.IsPending(), c.pendingAfter);
    std::vector<std::string> names;
    std::string raw;
    for (const auto& k : keys) {
      names.push_back(k.name);
      raw += k.raw;
    }
    EXPECT_EQ(names, c.keys);
    keys.clear();
    r.Timeout(keys);
    EXPECT_FALSE(r.IsPending());
    for (const auto& k : keys) raw += k.raw;
    EXPECT_EQ(raw, c.bytes) << "bytes lost or changed";
  }
  // What the timeout makes of an unfinished sequence.
  for (auto [bytes, want] : std::vector<std::pair<std::string, std::string>>{
           {"\x1b", "Escape"}, {"\x1bO", "Escape+O"}, {"\x1b[", "Escape+["}, {"\x1b[1;5", ""}}) {
    EscapeSequenceReader r;
    std::vector<EscapeSequenceReader::Key> keys;
    for (char b : bytes) r.Feed(b, keys);
    r.Timeout(keys);
    ASSERT_EQ(keys.size(), 1u) << ::testing::PrintToString(bytes);
    EXPECT_EQ(keys[0].name, want) << ::testing::PrintToString(bytes);
  }
  // A paste's end cut by the timeout is paste text; a paste given up ends.
  EscapeSequenceReader r;
  std::vector<EscapeSequenceReader::Key> keys;
  for (char b : std::string("\x1b[200~x\x1b[20")) r.Feed(b, keys);
  keys.clear();
  r.Timeout(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_TRUE(r.InPaste());
  r.EndPaste(keys);
  EXPECT_FALSE(r.InPaste());
}

TEST(Text, VisibleLengthAndPadding) {
  EXPECT_EQ(VisibleLength("\x1b[32m\u25cf\x1b[0m daemon"), 8);
  EXPECT_EQ(VisibleLength("\u65e5\u672c"), 4);  // wide characters
  EXPECT_EQ(VisibleLength("e\u0301"), 1);       // a combining accent
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
  EXPECT_EQ(PadCenter("ab", 7), "  ab   ");
  EXPECT_EQ(TruncateVisible("\x1b[1mabc\u65e5d", 4), "\x1b[1mabc\x1b[0m");  // the wide one does not fit
  EXPECT_EQ(TruncateVisible("abc", 3), "abc");
  EXPECT_EQ(TailColumns("h\u00e9llo", 4), "\u00e9llo");
  EXPECT_EQ(TailColumns("abc", 0), "");
}

// Dev servers' output as the viewer must show it: nothing of it may act on
// the terminal.
TEST(Text, StripControlSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[32mready\x1b[0m in 300ms\n", "ready in 300ms\n"},
      {"\x1b[2J\x1b[Hclear\x1b[?1049h alt\x1b[?1049l", "clear alt"},
      {"\x1b]0;title\x07text\x1b]8;;http://x\x1b\\link", "textlink"},
      {"10%\r50%\r100%\n", "100%\n"},
      {"a\tb", "a       b"},
      {"bell\x07 bs\x08 nul", "bell bs nul"},
      {"\xc2\x9b" "31mc1", "31mc1"},  // a C1 CSI is taken out, its text stays inert
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
      {"\x1b(Bcharset", "charset"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripControlSequences(in), want) << ::testing::PrintToString(in);
}

TEST(Text, WrapColumnsKeepsCharactersWhole) {
  EXPECT_EQ(WrapColumns("", 4), (std::vector<std::string>{""}));
  EXPECT_EQ(WrapColumns("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  // Three-byte characters of two columns: never split between bytes.
  EXPECT_EQ(WrapColumns("\u65e5\u672c\u8a9e", 5), (std::vector<std::string>{"\u65e5\u672c", "\u8a9e"}));
  EXPECT_EQ(WrapColumns("\u00e9\u00e9\u00e9", 2), (std::vector<std::string>{"\u00e9\u00e9", "\u00e9"}));
}

Status sampleStatus() {
  Status s;
  s.DaemonConnected = ConnectionStatus::Connected;
  s.DaemonPingMs = 12;
  s.Processes = {{"web", "npm run dev", "running", 0ms}, {"api", "go run .", "running", 0ms},
                 {"old", "x", "stopped", 0ms}};
  s.Proxies = {{"dev", "http://localhost:3000", "127.0.0.1:45000", false, 0}};
  return s;
}

TEST(Renderer, StatusRow) {
  auto now = std::chrono::system_clock::now();
  Renderer r(80, 24);
  testing::VTermScreen t(24, 80);
  t.Feed("\x1b[5;7Hchild");
  t.Feed(r.IndicatorFrame(sampleStatus(), "", now));
  EXPECT_EQ(t.Row(24), " \u25cf daemon 12ms \u2502 \u2699 2 proc \u2502 \u21c4 1 proxy" + std::string(34, ' ') + "Ctrl+P");
  EXPECT_EQ(t.Cursor(), std::make_pair(5, 12)) << "cursor not put back";

  Status s = sampleStatus();
  s.Proxies[0].HasErrors = true;
  s.RecentErrors = {{"proxy:dev", "a", now - 1min}, {"proxy:dev", "b", now - 2min}, {"proxy:dev", "old", now - 10min}};
  t.Feed(r.IndicatorFrame(s, "", now));
  EXPECT_NE(t.Row(24).find("\u21c4 1 proxy (1 err) \u2502 \u26a0 2 errors"), std::string::npos) << t.Row(24);

  t.Feed(r.IndicatorFrame(Status{}, "", now));
  EXPECT_EQ(t.Row(24).find(" \u25cb daemon "), 0u) << t.Row(24);
  t.Feed(r.IndicatorFrame(sampleStatus(), "[zelk] Summarizing system status...", now));
  EXPECT_NE(t.Row(24).find("daemon 12ms \u2502 [zelk] Summarizing"), std::string::npos) << t.Row(24);

  // Narrow: cut before the last column, never wrapped onto another row.
  Renderer narrow(20, 5);
  testing::VTermScreen n(5, 20);
  n.Feed(narrow.IndicatorFrame(sampleStatus(), "", now));
  EXPECT_EQ(n.Row(5), " \u25cf daemon 12ms \u2502 \u2699");
  EXPECT_EQ(n.Row(4), "");
}

std::string dashes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2500";
  return s;
}

TEST(Renderer, MenuBoxGeometry) {
  Renderer r(80, 24);
  Menu main = MainMenu();
  std::vector<ProcessInfo> none;
  auto b = r.MenuBox(main, &none);
  EXPECT_EQ(b.row, 4);
  EXPECT_EQ(b.col, 27);
  EXPECT_EQ(b.width, 26);
  EXPECT_EQ(b.height, 14);
  testing::VTermScreen t(24, 80);
  t.Feed(r.MenuFrame(main, 1, &none));
  EXPECT_EQ(t.Row(4).substr(26), "\u250c" + dashes(9) + "zelk" + dashes(11) + "\u2510");
  EXPECT_NE(t.Row(7).find(" [b] Bash command..."), std::string::npos) << t.Dump();
  EXPECT_NE(t.Row(17).find("\u2191\u2193 Enter Esc"), std::string::npos) << t.Dump();

  std::vector<ProcessInfo> procs = sampleStatus().Processes;
  t.Feed("\x1b[2J" + r.MenuFrame(main, 0, &procs));
  EXPECT_GT(b.height, 0);
  std::string dump = t.Dump();
  EXPECT_NE(dump.find("\u2500 Processes (1-9 to view) \u2500"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[2] api (running)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[3] old (stopped)"), std::string::npos) << dump;
}

// Tiny and odd sizes clamp every count: each frame draws, clipped, without
// a negative size reaching a string.
TEST(Renderer, TinyTerminals) {
  auto now = std::chrono::system_clock::now();
  Status s = sampleStatus();
  std::string longOutput;
  for (int i = 0; i < 50; ++i) longOutput += fmt::format("\x1b[31mline {} \u65e5\u672c\x1b[0m\n", i);
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {2, 80}, {80, 1}, {5, 2}, {0, 0}, {-3, -7}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    Renderer r(w, h);
    testing::VTermScreen t(std::max(1, h), std::max(1, w));
    Menu main = MainMenu();
    t.Feed(r.IndicatorFrame(s, "a notice", now));
    t.Feed(r.ClearIndicatorFrame());
    t.Feed(r.MenuFrame(main, 3, &s.Processes));
    t.Feed(r.MenuFrame(ErrorMenu(std::string(100, 'x')), 0, nullptr));
    t.Feed(r.InputFrame("Bash Command", std::string(300, 'y')));
    t.Feed(r.ProcessOutputFrame("web", "npm run dev", "running", longOutput));
    t.Feed(r.TextPageFrame("Summary", "one\ntwo", "footer"));
  }
}

TEST(Renderer, InputShowsTheTailOfALongValue) {
  Renderer r(80, 24);
  testing::VTermScreen t(24, 80);
  std::string value;
  for (int i = 0; i < 20; ++i) value += fmt::format("w{:02} ", i);
  t.Feed(r.InputFrame("Bash Command", value));
  std::string dump = t.Dump();
  EXPECT_NE(dump.find("w19"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("w00"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Bash Command"), std::string::npos) << dump;
}

TEST(Renderer, ProcessOutputShowsTheLastLinesStripped) {
  Renderer r(40, 24);
  testing::VTermScreen t(24, 40);
  std::string out;
  for (int i = 1; i <= 100; ++i) out += fmt::format("\x1b[32mline {}\x1b[0m\r\n", i);
  out += "\x1b[2J\x1b[?1049h\x1b]0;title\x07" + std::string(45, 'x') + "\u65e5\u672c\n";
  t.Feed(r.ProcessOutputFrame("web", "npm run dev", "running", out));
  EXPECT_FALSE(t.AltScreen());
  EXPECT_EQ(t.Row(1), " Process: web | Command: npm run dev | S");
  // 20 rows: lines 83 to 100, then the long line cut at 40 columns with its
  // wide characters whole on the next row.
  EXPECT_EQ(t.Row(3), "line 83");
  EXPECT_EQ(t.Row(20), "line 100");
  EXPECT_EQ(t.Row(21), std::string(40, 'x'));
  EXPECT_EQ(t.Row(22), "xxxxx\u65e5\u672c");
  EXPECT_NE(t.Row(24).find("Press any key to close"), std::string::npos);
}

// Texts from outside (notices with daemon and provider errors, process
// ids, proxy targets) are drawn as one clean line cut to the room: nothing
// in them moves the cursor, clears or scrolls the screen, or spills over.
TEST(Renderer, OutsideTextsStayInTheirPlace) {
  auto now = std::chrono::system_clock::now();
  const std::vector<std::string> dirty = {
      "line\nfeed\r\nagain",
      "\x1b[2J\x1b[Hclear",
      "raw c1 \x9b" "2J and encoded c1 \xc2\x9b" "2J",
      "\x1b]0;title\x07osc \x1bP$qm\x1b\\dcs",
      std::string(10 * 1024, 'x'),
      std::string(100, 'a') + "\xe6\x97",  // ends inside a character
      "wide " + std::string(60, 'w') + "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e",
  };
  for (const auto& text : dirty) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 60)));
    Renderer r(80, 24);
    testing::VTermScreen t(24, 80);
    for (int row = 1; row <= 23; ++row) t.Feed(fmt::format("\x1b[{};1H{}", row, std::string(80, '.')));
    t.Feed("\x1b[5;7H");
    t.Feed(r.IndicatorFrame(sampleStatus(), text, now));
    for (int row = 1; row <= 23; ++row) ASSERT_EQ(t.Row(row), std::string(80, '.')) << t.Dump();
    EXPECT_EQ(t.Cursor(), std::make_pair(5, 7));
    EXPECT_FALSE(t.AltScreen());
    EXPECT_LE(VisibleLength(t.Row(24)), 79);
    EXPECT_EQ(t.Row(24).find("\x1b"), std::string::npos);

    // The same text as a process id, a state and a proxy target in the
    // menus: the box stays a box, nothing outside it changes.
    Status s = sampleStatus();
    s.Processes[1].ID = text;
    s.Processes[2].State = text;
    s.Proxies[0].TargetURL = text;
    for (const Menu& m : {MainMenu(), ProcessListMenu(s), ProxyListMenu(s), ErrorMenu(text)}) {
      const std::vector<ProcessInfo>* procs = m.Title == "zelk" ? &s.Processes : nullptr;
      for (int row = 1; row <= 24; ++row) t.Feed(fmt::format("\x1b[{};1H{}", row, std::string(80, '.')));
      t.Feed(r.MenuFrame(m, 0, procs));
      auto b = r.MenuBox(m, procs);
      for (int row = 1; row <= 24; ++row) {
        std::string got = t.Row(row);
        if (row < b.row || row >= b.row + b.height) {
          EXPECT_EQ(got, std::string(80, '.')) << m.Title << "\n" << t.Dump();
          continue;
        }
        EXPECT_EQ(got.rfind(std::string(static_cast<size_t>(b.col - 1), '.'), 0), 0u) << m.Title << "\n" << t.Dump();
        std::string right(static_cast<size_t>(80 - (b.col - 1) - b.width), '.');
        EXPECT_TRUE(got.size() >= right.size() && got.compare(got.size() - right.size(), right.size(), right) == 0)
            << m.Title << "\n" << t.Dump();
      }
    }
    t.Feed(r.InputFrame("Proxy target URL", text));
    t.Feed(r.ProcessOutputFrame(text, text, text, "out"));
    EXPECT_EQ(t.Row(2).find("\u2500"), 0u) << t.Dump();
  }
  // The error menu cuts a long message on a character boundary.
  std::string label = ErrorMenu(std::string(56, 'a') + "\u00e9\u00e9\u00e9").Items[0].Label;
  EXPECT_EQ(label, std::string(56, 'a') + "...");
  EXPECT_EQ(OneLine("a\nb\tc\x1b[31md\x7f\x01"), "a b cd");
}

TEST(Menus, ListsAndErrors) {
  Status s = sampleStatus();
  s.Proxies[0].HasErrors = true;
  Menu procs = ProcessListMenu(s);
  ASSERT_EQ(procs.Items.size(), 4u);
  EXPECT_EQ(procs.Items[0].Label, "web (running)");
  EXPECT_EQ(procs.Items[2].Label, "old (stopped)");
  EXPECT_EQ(procs.Items[3].Label, "Back");
  EXPECT_EQ(ProxyListMenu(s).Items[0].Label, "dev \u2192 http://localhost:3000 \u26a0");
  EXPECT_EQ(ProcessListMenu(Status{}).Items[0].Label, "(no processes)");
  Menu err = ErrorMenu(std::string(100, 'e'));
  EXPECT_EQ(err.Items[0].Label, std::string(57, 'e') + "...");
  EXPECT_EQ(ErrorMenu("short").Items[0].Label, "short");
  EXPECT_TRUE(ShortcutMatches('r', 'R'));
  EXPECT_TRUE(ShortcutMatches('r', 'r'));
  EXPECT_FALSE(ShortcutMatches('1', '!'));  // only letters match across case
  EXPECT_FALSE(ShortcutMatches(0, '\0'));
}

}  // namespace
}  // namespace zelk::overlay
