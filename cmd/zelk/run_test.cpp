// The wrapper end to end: the real zelk binary runs on a pseudo-terminal
// that plays the user's terminal, libvterm reads what it draws, and the test
// types keys, resizes and signals it.
#include "cmd/zelk/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/overlay/vterm_screen_test_util.h"
#include "internal/process/pty.h"
#include "internal/testing/testing.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

TEST(RunWords, OnlyWordsBeforeTheCommandAreTheWrappers) {
  struct Case {
    std::vector<std::string> words;
    bool help, indicator, overlay;
    std::string socket;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {{"npm", "help"}, false, true, true, "", {"npm", "help"}},
      {{"claude", "--help"}, false, true, true, "", {"claude", "--help"}},
      {{"--help"}, true, true, true, "", {}},
      {{"help", "x"}, true, true, true, "", {"x"}},
      {{"--no-indicator", "--no-overlay", "claude", "--no-overlay"}, false, false, false, "", {"claude", "--no-overlay"}},
      {{"--overlay-socket", "/s", "claude"}, false, true, true, "/s", {"claude"}},
      {{"claude", "--overlay-socket"}, false, true, true, "", {"claude", "--overlay-socket"}},
      {{"--overlay-socket"}, false, true, true, "", {"--overlay-socket"}},
      {{"--", "--no-overlay"}, false, true, true, "", {"--no-overlay"}},
  };
  for (const auto& c : cases) {
    RunOptions o = ParseRunWords(c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.showIndicator, c.indicator);
    EXPECT_EQ(o.useTermOverlay, c.overlay);
    EXPECT_EQ(o.overlaySocketPath, c.socket);
    EXPECT_EQ(o.command, c.command);
  }
}

TEST(RunWords, ShellQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain-word_1.txt", "plain-word_1.txt"},
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"#comment", "'#comment'"},
      {"~/x", "'~/x'"},
      {"$HOME", "'$HOME'"},
      {"a|b", "'a|b'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
}

TEST(RunWords, CommandNotOnThePathRunsThroughTheShell) {
  ::setenv("SHELL", "/bin/sh", 1);
  ChildCommand found = CommandWithArgs("sh", {"-c", "x"});
  EXPECT_FALSE(found.viaShell);
  EXPECT_EQ(found.program, "sh");
  ChildCommand alias = CommandWithArgs("no-such-command-here", {"it's", "#x"});
  EXPECT_TRUE(alias.viaShell);
  EXPECT_EQ(alias.program, "/bin/sh");
  EXPECT_EQ(alias.args, (std::vector<std::string>{"-ic", "no-such-command-here 'it'\\''s' '#x'"}));
}

// The user's terminal: zelk on a pseudo-terminal of the given size, its
// output fed to libvterm by a reader thread.
class UserTerminal {
 public:
  UserTerminal(const std::string& socketDir, std::vector<std::string> words, int rows = 24, int cols = 80)
      : screen_(rows, cols) {
    process::PtyConfig config;
    const char* bin = std::getenv("ZELK_BIN");
    config.Command = bin != nullptr ? bin : "zelk";
    config.Args = {"--socket", socketDir + "/daemon.sock", "run", "--overlay-socket", socketDir + "/overlay.sock"};
    config.Args.insert(config.Args.end(), words.begin(), words.end());
    for (char** e = environ; *e != nullptr; ++e) config.Env.emplace_back(*e);
    config.Env.emplace_back("TERM=xterm-256color");
    config.Env.emplace_back("SHELL=/bin/sh");
    config.Env.emplace_back("XDG_RUNTIME_DIR=" + socketDir);
    config.Rows = static_cast<unsigned short>(rows);
    config.Cols = static_cast<unsigned short>(cols);
    auto started = process::StartPty(config);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    pty_ = std::move(*started);
    reader_ = std::thread([this] { read(); });
  }
  ~UserTerminal() {
    if (!exited_) {
      (void)pty_.Signal(SIGKILL);
      (void)pty_.Wait();
    }
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
  }

  void Type(std::string_view keys) { ASSERT_EQ(::write(pty_.Master(), keys.data(), keys.size()), ssize_t(keys.size())); }
  void Resize(int rows, int cols) {
    {
      std::lock_guard lock(mu_);
      screen_.Resize(rows, cols);
    }
    ASSERT_TRUE(pty_.Resize(static_cast<unsigned short>(rows), static_cast<unsigned short>(cols)));
  }
  void Signal(int sig) { ::kill(pty_.Pid(), sig); }

  // Waits until some row contains text.
  bool WaitText(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return testing::WaitUntil([&] { return RowWith(text) > 0; }, timeout);
  }
  int RowWith(const std::string& text) {
    std::lock_guard lock(mu_);
    for (int r = 1; r <= screen_.rows(); ++r) {
      if (screen_.Row(r).find(text) != std::string::npos) return r;
    }
    return 0;
  }
  std::string Row(int r) {
    std::lock_guard lock(mu_);
    return screen_.Row(r);
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    return screen_.Dump();
  }
  bool CursorVisible() {
    std::lock_guard lock(mu_);
    return screen_.CursorVisible();
  }
  bool AltScreen() {
    std::lock_guard lock(mu_);
    return screen_.AltScreen();
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  // The terminal mode as zelk left it (the pair shares one).
  termios Mode() {
    termios t{};
    ::tcgetattr(pty_.Master(), &t);
    return t;
  }

  // Waits for zelk to exit and for its last output; its exit status.
  int WaitExit(std::chrono::milliseconds timeout = 20s) {
    bool done = testing::WaitUntil(
        [&] {
          auto st = pty_.TryWait();
          return st && st->has_value();
        },
        timeout);
    if (!done) return -1;
    exited_ = true;
    auto st = pty_.Wait();
    // The mode is read while the pair is still open.
    mode_ = Mode();
    // The last output is read before the reader stops (a descendant that
    // kept the terminal open must not keep the test waiting).
    (void)testing::WaitUntil([&] { return readerDone_.load(); }, 2s);
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
    return st ? st->Code : -1;
  }
  const termios& ModeAtExit() const { return mode_; }

 private:
  void read() {
    char buf[65536];
    while (!stopReading_.load()) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(pty_.Master(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      raw_.append(buf, static_cast<size_t>(n));
    }
    readerDone_ = true;
  }

  std::mutex mu_;
  overlay::testing::VTermScreen screen_;
  std::string raw_;
  process::PtyProcess pty_;
  std::thread reader_;
  bool exited_ = false;
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> readerDone_{false};
  termios mode_{};
};

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing::TempDir(); }
  static void TearDownTestSuite() {
    // Stop the daemon the wrappers started.
    std::string cmd = std::string(std::getenv("ZELK_BIN") ? std::getenv("ZELK_BIN") : "zelk") + " --socket " +
                      dir_->path() + "/daemon.sock daemon stop >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
    delete dir_;
  }
  // zelk left the terminal as it found it.
  static void ExpectRestored(UserTerminal& t) {
    EXPECT_TRUE((t.ModeAtExit().c_lflag & ICANON) != 0) << "terminal left in raw mode";
    EXPECT_TRUE((t.ModeAtExit().c_lflag & ECHO) != 0);
    EXPECT_TRUE(t.CursorVisible());
    EXPECT_FALSE(t.AltScreen());
    std::string raw = t.Raw();
    size_t region = raw.rfind("\x1b[r");
    ASSERT_NE(region, std::string::npos) << "scroll region not reset";
    EXPECT_EQ(raw.find("\x1b[1;23r", region), std::string::npos) << "region set again after the reset";
  }
  static testing::TempDir* dir_;
};
testing::TempDir* RunTest::dir_ = nullptr;

TEST_F(RunTest, ChildSeesOneRowLessAndTheStatusRowStays) {
  UserTerminal t(dir_->path(), {"sh", "-c", "stty size; echo READY; read x; seq 1 60; echo DONE; read y"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  EXPECT_GT(t.RowWith("23 80"), 0) << t.Dump();
  ASSERT_TRUE(t.WaitText("zelk run")) << t.Dump();
  EXPECT_EQ(t.RowWith("zelk run"), 24);
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("DONE")) << t.Dump();
  // Sixty lines scrolled inside the region: the bottom row is still ours.
  EXPECT_EQ(t.RowWith("DONE"), 22) << t.Dump();  // the cursor waits on row 23
  EXPECT_NE(t.Row(24).find("zelk run"), std::string::npos) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
  EXPECT_EQ(t.Row(24).find("zelk run"), std::string::npos) << "status row not cleared\n" << t.Dump();
  ExpectRestored(t);
}

TEST_F(RunTest, ResizeAndCtrlCReachTheChild) {
  UserTerminal t(dir_->path(), {"sh", "-c",
                                "trap 'stty size' WINCH; trap 'echo GOT-INT; exit 0' INT; echo READY; "
                                "while :; do sleep 0.05; done"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Resize(30, 100);
  ASSERT_TRUE(t.WaitText("29 100")) << t.Dump();
  // The status row moved to the new bottom row, and the old one is gone.
  ASSERT_TRUE(testing::WaitUntil([&] { return t.RowWith("zelk run") == 30; })) << t.Dump();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitText("GOT-INT")) << t.Dump();
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

TEST_F(RunTest, FullScreenProgramAndReset) {
  std::string file = dir_->file("lines.txt");
  {
    std::ofstream f(file);
    for (int i = 1; i <= 300; ++i) f << "line " << i << "\n";
  }
  UserTerminal t(dir_->path(), {"less", file});
  ASSERT_TRUE(t.WaitText("line 22")) << t.Dump();
  ASSERT_TRUE(t.WaitText("zelk run")) << t.Dump();
  EXPECT_EQ(t.RowWith("zelk run"), 24);
  EXPECT_EQ(t.RowWith("line 23"), 0) << "less drew more than 23 rows\n" << t.Dump();
  t.Type("G");
  ASSERT_TRUE(t.WaitText("line 300")) << t.Dump();
  EXPECT_EQ(t.RowWith("line 300"), 22) << t.Dump();
  EXPECT_EQ(t.RowWith("zelk run"), 24) << t.Dump();
  t.Type("q");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

TEST_F(RunTest, ResetDoesNotLetTheChildScrollOverTheStatusRow) {
  UserTerminal t(dir_->path(), {"sh", "-c", "reset; echo AFTER; read x; seq 1 60; echo DONE; read y"});
  ASSERT_TRUE(t.WaitText("AFTER")) << t.Dump();
  // The redraw after the reset sets the region and the status row again.
  ASSERT_TRUE(testing::WaitUntil([&] { return t.RowWith("zelk run") == 24; })) << t.Dump();
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("DONE")) << t.Dump();
  EXPECT_EQ(t.RowWith("DONE"), 22) << t.Dump();  // the cursor waits on row 23
  EXPECT_EQ(t.RowWith("zelk run"), 24) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
}

TEST_F(RunTest, NoOverlayGivesTheChildTheWholeTerminal) {
  UserTerminal t(dir_->path(), {"--no-overlay", "sh", "-c", "stty size; echo READY; read x"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  EXPECT_GT(t.RowWith("24 80"), 0) << t.Dump();
  EXPECT_EQ(t.RowWith("zelk run"), 0) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
}

TEST_F(RunTest, SigtermEscalatesWhenTheChildIgnoresSigint) {
  UserTerminal t(dir_->path(), {"sh", "-c", "trap '' INT; echo READY; while :; do sleep 0.05; done"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Signal(SIGTERM);
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

TEST_F(RunTest, EndsWithItsChildWhileAGrandchildHoldsTheTerminal) {
  UserTerminal t(dir_->path(), {"sh", "-c", "(trap '' HUP; exec sleep 30) & echo STARTED"});
  ASSERT_TRUE(t.WaitText("STARTED")) << t.Dump();
  // Well before the grandchild's 30 s.
  EXPECT_EQ(t.WaitExit(10s), 0);
  ExpectRestored(t);
}

TEST_F(RunTest, BadInput) {
  {
    UserTerminal t(dir_->path(), {"no-such-command-zelk"});
    EXPECT_EQ(t.WaitExit(), 1);
    EXPECT_TRUE(t.WaitText("command not found: no-such-command-zelk")) << t.Dump();
    ExpectRestored(t);
  }
  {
    UserTerminal t(dir_->path(), {"true"});
    EXPECT_EQ(t.WaitExit(), 0);
    ExpectRestored(t);
  }
  {
    UserTerminal t(dir_->path(), {"sh", "-c", "seq 1 200000; echo FLOOD-END"});
    EXPECT_EQ(t.WaitExit(60s), 0);
    EXPECT_GT(t.RowWith("FLOOD-END"), 0) << t.Dump();
    ExpectRestored(t);
  }
}

}  // namespace
}  // namespace zelk::cli
