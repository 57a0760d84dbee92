// The wrapper end to end: the real zelk binary runs on a pseudo-terminal
// that plays the user's terminal, libvterm reads what it draws, and the test
// types keys, resizes and signals it.
#include "cmd/zelk/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/daemon/client.h"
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
  UserTerminal(const std::string& socketDir, std::vector<std::string> words, int rows = 24, int cols = 80,
               std::vector<std::string> env = {})
      : screen_(rows, cols) {
    process::PtyConfig config;
    const char* bin = std::getenv("ZELK_BIN");
    config.Command = bin != nullptr ? bin : "zelk";
    config.Args = {"--socket", socketDir + "/daemon.sock", "run", "--overlay-socket", socketDir + "/overlay.sock"};
    config.Args.insert(config.Args.end(), words.begin(), words.end());
    env.insert(env.end(), {"TERM=xterm-256color", "SHELL=/bin/sh", "XDG_RUNTIME_DIR=" + socketDir});
    // The first setting of a name wins: the test's, then the defaults above,
    // then the test process's own environment.
    std::vector<std::string> all = env;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    for (auto& entry : all) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      bool seen = false;
      for (const auto& v : config.Env) seen = seen || v.rfind(name, 0) == 0;
      if (!seen) config.Env.push_back(std::move(entry));
    }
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
  pid_t Pid() const { return pty_.Pid(); }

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
  ASSERT_TRUE(t.WaitText("Ctrl+P")) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24);
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("DONE")) << t.Dump();
  // Sixty lines scrolled inside the region: the bottom row is still ours.
  EXPECT_EQ(t.RowWith("DONE"), 22) << t.Dump();  // the cursor waits on row 23
  EXPECT_NE(t.Row(24).find("Ctrl+P"), std::string::npos) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
  EXPECT_EQ(t.Row(24).find("Ctrl+P"), std::string::npos) << "status row not cleared\n" << t.Dump();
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
  ASSERT_TRUE(testing::WaitUntil([&] { return t.RowWith("Ctrl+P") == 30; })) << t.Dump();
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
  ASSERT_TRUE(t.WaitText("Ctrl+P")) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24);
  EXPECT_EQ(t.RowWith("line 23"), 0) << "less drew more than 23 rows\n" << t.Dump();
  t.Type("G");
  ASSERT_TRUE(t.WaitText("line 300")) << t.Dump();
  EXPECT_EQ(t.RowWith("line 300"), 22) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24) << t.Dump();
  t.Type("q");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

TEST_F(RunTest, ResetDoesNotLetTheChildScrollOverTheStatusRow) {
  UserTerminal t(dir_->path(), {"sh", "-c", "reset; echo AFTER; read x; seq 1 60; echo DONE; read y"});
  ASSERT_TRUE(t.WaitText("AFTER")) << t.Dump();
  // The redraw after the reset sets the region and the status row again.
  ASSERT_TRUE(testing::WaitUntil([&] { return t.RowWith("Ctrl+P") == 24; })) << t.Dump();
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("DONE")) << t.Dump();
  EXPECT_EQ(t.RowWith("DONE"), 22) << t.Dump();  // the cursor waits on row 23
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
}

TEST_F(RunTest, NoOverlayGivesTheChildTheWholeTerminal) {
  UserTerminal t(dir_->path(), {"--no-overlay", "sh", "-c", "stty size; echo READY; read x"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  EXPECT_GT(t.RowWith("24 80"), 0) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 0) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
}

// Every stop signal to the wrapper asks the child to end with SIGINT, then
// SIGTERM, then SIGKILL, two seconds apart; the wrapper's exit status is the
// child's as a shell gives it (128 plus the signal that ended it).
TEST_F(RunTest, StopSignalsEscalateAndTheChildsStatusIsPassedOn) {
  struct Case {
    const char* name;
    int signal;
    const char* script;
    int status;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"SIGHUP", SIGHUP, "echo READY; while :; do sleep 0.05; done", 128 + SIGINT, 0ms},
      {"SIGQUIT", SIGQUIT, "echo READY; while :; do sleep 0.05; done", 128 + SIGINT, 0ms},
      {"SIGINT ignored", SIGTERM, "trap '' INT; echo READY; while :; do sleep 0.05; done", 128 + SIGTERM, 2s},
      {"SIGINT and SIGTERM ignored", SIGTERM, "trap '' INT TERM; echo READY; while :; do sleep 0.05; done",
       128 + SIGKILL, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserTerminal t(dir_->path(), {"sh", "-c", c.script});
    ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
    auto t0 = std::chrono::steady_clock::now();
    t.Signal(c.signal);
    EXPECT_EQ(t.WaitExit(30s), c.status);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, c.atLeast - 100ms);
    ExpectRestored(t);
  }
}

// A child that ends on its own passes its status on too.
TEST_F(RunTest, ChildsOwnFailureIsTheWrappersStatus) {
  for (auto [script, status] : {std::pair{"exit 3", 3}, std::pair{"kill -9 $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(script);
    UserTerminal t(dir_->path(), {"sh", "-c", script});
    EXPECT_EQ(t.WaitExit(), status);
    ExpectRestored(t);
  }
}

TEST_F(RunTest, EndsWithItsChildWhileAGrandchildHoldsTheTerminal) {
  UserTerminal t(dir_->path(), {"sh", "-c", "(trap '' HUP; exec sleep 30) & echo STARTED"});
  ASSERT_TRUE(t.WaitText("STARTED")) << t.Dump();
  // Well before the grandchild's 30 s.
  EXPECT_EQ(t.WaitExit(10s), 0);
  ExpectRestored(t);
}

// Bytes the wrapper wrote after the child's last output that contains
// marker: what it wrote at its exit.
std::string afterLast(const std::string& raw, const std::string& marker) {
  size_t at = raw.rfind(marker);
  return at == std::string::npos ? std::string() : raw.substr(at + marker.size());
}

// Modes a child turns on and does not turn off (it is killed) are turned
// off at the exit, with and without the overlay; the alternate screen is
// left only when it is active.
TEST_F(RunTest, ModesTheChildLeftOnAreTurnedOff) {
  const std::string modesOn = R"(printf '\033[?1000h\033[?1006h\033[?2004h\033[?1004h\033[?1h\033=\033[>1u'; )";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool altScreen;
  };
  const std::vector<Case> cases = {
      {"overlay", {"sh", "-c", modesOn + "echo READY-MODES; kill -9 $$"}, false},
      {"no overlay", {"--no-overlay", "sh", "-c", modesOn + "echo READY-MODES; kill -9 $$"}, false},
      {"no overlay, alternate screen",
       {"--no-overlay", "sh", "-c", R"(printf '\033[?1049h'; )" + modesOn + "echo READY-MODES; kill -9 $$"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserTerminal t(dir_->path(), c.words);
    t.WaitExit();
    std::string tail = afterLast(t.Raw(), "READY-MODES");
    for (std::string off : {"\x1b[?1000l", "\x1b[?1006l", "\x1b[?2004l", "\x1b[?1004l", "\x1b[?1l", "\x1b>",
                            "\x1b[<99u"}) {
      EXPECT_NE(tail.find(off), std::string::npos) << ::testing::PrintToString(off) << " missing in "
                                                  << ::testing::PrintToString(tail);
    }
    EXPECT_EQ(tail.find("\x1b[?1049l") != std::string::npos, c.altScreen) << ::testing::PrintToString(tail);
    ExpectRestored(t);
  }
}

// Ending while the menu holds the alternate screen leaves it.
TEST_F(RunTest, EndingWithTheMenuOpenLeavesTheAlternateScreen) {
  UserTerminal t(dir_->path(), {"sh", "-c", "echo READY; read x"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Type("\x10");
  ASSERT_TRUE(testing::WaitUntil([&] { return t.AltScreen(); })) << t.Dump();
  t.Signal(SIGTERM);
  t.WaitExit();
  ExpectRestored(t);
  EXPECT_GT(t.RowWith("READY"), 0) << t.Dump();
}

// A fatal signal or an abort still gives the terminal back: mode, region,
// status row, cursor, and the modes the child turned on.
TEST_F(RunTest, FatalSignalsPutTheTerminalBack) {
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) {
    SCOPED_TRACE(strsignal(sig));
    UserTerminal t(dir_->path(), {"sh", "-c", R"(printf '\033[?1002h'; echo READY-FATAL; read x)"});
    ASSERT_TRUE(t.WaitText("READY-FATAL")) << t.Dump();
    ASSERT_TRUE(t.WaitText("Ctrl+P")) << t.Dump();
    t.Signal(sig);
    EXPECT_EQ(t.WaitExit(), -1);  // killed by the signal, as without the handler
    std::string tail = afterLast(t.Raw(), "READY-FATAL");
    EXPECT_NE(tail.find("\x1b[?1002l"), std::string::npos) << ::testing::PrintToString(tail);
    EXPECT_EQ(t.RowWith("Ctrl+P"), 0) << "status row not cleared\n" << t.Dump();
    ExpectRestored(t);
  }
}

// A child that closes its terminal and keeps running (as a daemon does)
// is still watched: the stop signals reach it and escalate to SIGKILL.
TEST_F(RunTest, ChildThatClosedItsTerminalCanStillBeStopped) {
  UserTerminal t(dir_->path(), {"sh", "-c", "trap '' INT TERM; echo READY; exec sleep 60 </dev/null >/dev/null 2>&1"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Signal(SIGTERM);
  EXPECT_EQ(t.WaitExit(30s), 128 + SIGKILL);
  ExpectRestored(t);
}

// A command run through the interactive shell runs as the shell's job, in
// a process group of its own: the stop signal reaches it too.
TEST_F(RunTest, StopSignalReachesTheShellsJob) {
  std::string home = dir_->file("bash-home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  {
    std::ofstream rc(home + "/.bashrc");
    rc << "zelkjob() { sh -c 'trap \"echo GOT-INT; exit 0\" INT; echo READY-JOB; while :; do sleep 0.05; done'; }\n";
  }
  UserTerminal t(dir_->path(), {"zelkjob"}, 24, 80, {"SHELL=/bin/bash", "HOME=" + home});
  ASSERT_TRUE(t.WaitText("READY-JOB")) << t.Dump();
  t.Signal(SIGTERM);
  ASSERT_TRUE(t.WaitText("GOT-INT")) << t.Dump();
  t.WaitExit();
  ExpectRestored(t);
}

// The CPU time a process used so far (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid, char* state = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(text.substr(close + 2));
  std::string f[13];
  for (auto& x : f) fields >> x;  // state .. stime: fields 3 to 15
  if (state != nullptr) *state = f[0].empty() ? '?' : f[0][0];
  long ticks = std::stol(f[11]) + std::stol(f[12]);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// While it drains the output of a descendant that keeps the terminal open,
// the wrapper waits for output instead of spinning: its drain (a full
// second here) costs next to no CPU time.
TEST_F(RunTest, DrainDoesNotSpin) {
  UserTerminal t(dir_->path(),
                 {"sh", "-c",
                  "(trap '' HUP; for i in $(seq 1 100); do printf .; sleep 0.05; done) & echo STARTED; read x"});
  ASSERT_TRUE(t.WaitText("STARTED")) << t.Dump();
  auto before = cpuTime(t.Pid());
  t.Type("\r");
  std::chrono::milliseconds after{};
  // The exited wrapper stays a zombie until it is waited for: its final
  // CPU time is read then.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        char state = '?';
        after = cpuTime(t.Pid(), &state);
        return state == 'Z';
      },
      20s));
  EXPECT_EQ(t.WaitExit(), 0);
  EXPECT_LT((after - before).count(), 300) << "CPU ms during the drain";
}

// While the terminal is raw, the wrapper's log goes to the run's log file,
// never into the child's screen.
TEST_F(RunTest, LogGoesToAFileWhileTheTerminalIsRaw) {
  UserTerminal t(dir_->path(), {"sh", "-c", "echo READY; read x"}, 24, 80, {"ZELK_SUMMARY_AI=bogus"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
  EXPECT_EQ(t.Raw().find("is neither claude"), std::string::npos) << t.Dump();
  std::ifstream in(dir_->file("korvane-run.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ZELK_SUMMARY_AI: \"bogus\" is neither claude nor api:PROVIDER[:MODEL]"), std::string::npos)
      << log;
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

namespace zelk::cli {
namespace {

// A page of the proxy reporting a JavaScript error on its metrics channel,
// as the injected script does.
void reportPageError(const std::string& listenAddr, const std::string& message) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  int port = std::atoi(listenAddr.c_str() + listenAddr.rfind(':') + 1);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ws.handshake("localhost:" + std::to_string(port), "/__korvane_metrics");
  nlohmann::json env = {{"type", "error"},
                        {"data", {{"message", message}, {"source", "app.js"}}},
                        {"url", "http://localhost/page"},
                        {"session_id", "sess-1"}};
  ws.write(asio::buffer(env.dump()));
  ws.close(websocket::close_code::normal);
}

// The daemon the wrapper started, reached as any client does.
std::unique_ptr<daemon::Client> daemonClient(const std::string& dir) {
  auto c = daemon::NewClient({daemon::WithSocketPath(dir + "/daemon.sock")});
  EXPECT_TRUE(testing::WaitUntil([&] { return c->Connect().has_value(); }, 20s)) << "no daemon";
  return c;
}

class OverlayTest : public RunTest {};

// The status row shows the real daemon's processes, proxies and recent page
// errors; Ctrl+P opens the menu on top, arrows and shortcuts work, Esc
// closes it, and 1 shows the process's output without its colour codes.
TEST_F(OverlayTest, StatusRowMenuAndViewerWithTheRealDaemon) {
  UserTerminal t(dir_->path(), {"sh", "-c", "echo READY; while read l; do echo \"got:$l\"; done"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  auto c = daemonClient(dir_->path());
  protocol::RunConfig run;
  run.ID = "web";
  run.Path = dir_->path();
  run.Mode = "background";
  run.Raw = true;
  run.Command = "sh";
  run.Args = {"-c", "printf '\\033[2J\\033[31mserver up\\033[0m\\n'; exec sleep 60"};
  ASSERT_TRUE(c->Run(run));
  auto proxy = c->ProxyStart("dev", "http://127.0.0.1:9", 0, 0, dir_->path());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  reportPageError(proxy->ListenAddr, "boom");

  // Within a poll or two: one process, one proxy with its error, one error.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::string row = t.Row(24);
        return row.find("\u25cf daemon") != std::string::npos &&
               row.find("\u2699 1 proc \u2502 \u21c4 1 proxy (1 err) \u2502 \u26a0 1 errors") != std::string::npos;
      },
      20s))
      << t.Dump();
  std::cout << "---- status row ----\n" << t.Row(24) << "\n";

  t.Type("\x10");
  ASSERT_TRUE(t.WaitText("[r] Run script...")) << t.Dump();
  ASSERT_TRUE(t.WaitText("[1] web (running)")) << t.Dump();
  EXPECT_TRUE(t.AltScreen());
  std::cout << "---- main menu ----\n" << t.Dump() << "\n";
  t.Type("x");  // Proxies
  ASSERT_TRUE(t.WaitText("[s] Start new...")) << t.Dump();
  t.Type("l");
  ASSERT_TRUE(t.WaitText("dev \u2192 http://127.0.0.1:9 \u26a0")) << t.Dump();
  t.Type("\x1b");  // Esc closes every menu at once
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.AltScreen(); })) << t.Dump();
  EXPECT_GT(t.RowWith("READY"), 0) << t.Dump();

  t.Type("\x10" "1");
  ASSERT_TRUE(t.WaitText("Process: web")) << t.Dump();
  ASSERT_TRUE(t.WaitText("server up")) << t.Dump();
  EXPECT_TRUE(t.AltScreen());
  t.Type("q");  // closes the viewer, and goes no further
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.AltScreen(); })) << t.Dump();
  t.Type("hello\r");
  ASSERT_TRUE(t.WaitText("got:hello")) << t.Dump();
  EXPECT_EQ(t.RowWith("got:qhello"), 0) << t.Dump();

  (void)c->ProcStop("web", true);
  (void)c->ProxyStop("dev");
  t.Type("\x04");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

// A full-screen program keeps its screen under the menu: the menu lives on
// the alternate screen, and closing it makes the program redraw.
TEST_F(OverlayTest, FullScreenProgramSurvivesTheMenu) {
  std::string file = dir_->file("menu-lines.txt");
  {
    std::ofstream f(file);
    for (int i = 1; i <= 300; ++i) f << "line " << i << "\n";
  }
  UserTerminal t(dir_->path(), {"less", file});
  ASSERT_TRUE(t.WaitText("line 22")) << t.Dump();
  t.Type("\x10");
  ASSERT_TRUE(t.WaitText("Close")) << t.Dump();
  EXPECT_EQ(t.RowWith("line 5"), 0) << t.Dump();
  t.Type("\x1b[B\x1b[A");  // arrows move in the menu, they do not scroll less
  t.Type("q");
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.AltScreen() && t.RowWith("line 22") == 22; })) << t.Dump();
  for (int r = 1; r <= 22; ++r) EXPECT_EQ(t.Row(r), "line " + std::to_string(r)) << t.Dump();
  // less clears the screen as it redraws; the status row follows it.
  EXPECT_TRUE(testing::WaitUntil([&] { return t.RowWith("Ctrl+P") == 24; })) << t.Dump();
  t.Type("G");
  ASSERT_TRUE(t.WaitText("line 300")) << t.Dump();
  t.Type("q");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

// What the child writes while the menu is open shows once the menu closes,
// in order, above the status row.
TEST_F(OverlayTest, OutputWhileTheMenuIsOpenShowsWhenItCloses) {
  const std::string go = dir_->path() + "/menu-go";
  const std::string done = dir_->path() + "/menu-done";
  UserTerminal t(dir_->path(), {"sh", "-c",
                                "echo READY; while [ ! -e " + go + " ]; do sleep 0.05; done; "
                                "i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo during-$i; done; touch " + done +
                                    "; read x; echo after"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Type("\x10");
  ASSERT_TRUE(t.WaitText("Close")) << t.Dump();
  { std::ofstream(go).put('\n'); }
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(done); })) << t.Dump();
  EXPECT_EQ(t.RowWith("during-"), 0) << t.Dump();
  t.Type("q");
  ASSERT_TRUE(t.WaitText("during-30")) << t.Dump();
  for (int i = 9; i <= 30; ++i) EXPECT_EQ(t.Row(i - 8), fmt::format("during-{}", i)) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

// Past what the wrapper keeps, the output of meanwhile is dropped and the
// child is told its size twice (smaller, then its own again), so it draws
// its screen anew at the right size.
TEST_F(OverlayTest, TooMuchOutputWhileTheMenuIsOpenMakesTheChildRedraw) {
  // The suite shares one directory: the files are this test's own.
  const std::string go = dir_->path() + "/flood-go";
  const std::string done = dir_->path() + "/flood-done";
  const std::string sizes = dir_->path() + "/flood-sizes";
  UserTerminal t(dir_->path(), {"sh", "-c",
                                "trap 'stty size >> " + sizes + "' WINCH; echo READY; while [ ! -e " + go +
                                    " ]; do sleep 0.05; done; head -c 6000000 /dev/zero | tr '\\0' x; touch " + done +
                                    "; while :; do sleep 0.05; done"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  t.Type("\x10");
  ASSERT_TRUE(t.WaitText("Close")) << t.Dump();
  { std::ofstream(go).put('\n'); }
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(done); }, 60s)) << t.Dump();
  t.Type("q");
  auto lastSize = [&] {
    std::ifstream in(sizes);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return lastSize() == "23 80"; })) << lastSize() << "\n" << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 24) << t.Dump();
  t.Type("\x03");
  EXPECT_EQ(t.WaitExit(), 128 + SIGINT);  // the child's status: ended by Ctrl+C
}

// With --no-indicator the menu still opens; its toggle takes the bottom row
// for the status row and tells the child its terminal is a row shorter.
TEST_F(OverlayTest, NoIndicatorThenToggle) {
  UserTerminal t(dir_->path(), {"--no-indicator", "sh", "-c", "stty size; read x; stty size; read y"});
  ASSERT_TRUE(t.WaitText("24 80")) << t.Dump();
  EXPECT_EQ(t.RowWith("Ctrl+P"), 0) << t.Dump();
  t.Type("\x10");
  ASSERT_TRUE(t.WaitText("[i] Toggle indicator")) << t.Dump();
  t.Type("i");
  ASSERT_TRUE(testing::WaitUntil([&] { return t.RowWith("Ctrl+P") == 24; })) << t.Dump();
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("23 80")) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
  ExpectRestored(t);
}

// Terminals too small for any box, and resizes while the menu is open, draw
// clipped frames and never crash the wrapper.
TEST_F(OverlayTest, TinyAndResizedTerminals) {
  for (auto [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    UserTerminal t(dir_->path(), {"sh", "-c", "read x; echo DONE-$x; read y"}, rows, cols);
    t.Type("\x10");
    ASSERT_TRUE(testing::WaitUntil([&] { return t.AltScreen(); })) << t.Dump();
    t.Resize(2, 2);
    t.Type("\x1b[B\x1b[B\x1b[A");  // moving in a menu drawn at 2 x 2
    t.Resize(24, 80);
    ASSERT_TRUE(t.WaitText("[q] Close")) << t.Dump();
    t.Type("\x1b");
    ASSERT_TRUE(testing::WaitUntil([&] { return !t.AltScreen(); })) << t.Dump();
    t.Type("ok\r");
    ASSERT_TRUE(t.WaitText("DONE-ok")) << t.Dump();
    t.Type("\r");
    EXPECT_EQ(t.WaitExit(), 0);
  }
}

// The summary with the Claude tool (a fake on PATH, chosen with the
// setting): the tool gets the processes and errors as context, the answer
// is shown and typed into the child's prompt, and nothing is submitted.
TEST_F(OverlayTest, SummaryWithAFakeClaude) {
  std::string bin = dir_->file("fakebin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  {
    std::ofstream f(bin + "/claude");
    f << "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > \"$FAKE_DIR/claude.args\"\n"
         "cat > \"$FAKE_DIR/claude.stdin\"\n"
         "printf '{\"type\":\"result\",\"result\":\"web: boom\\\\nall else OK\"}\\n'\n";
  }
  ASSERT_EQ(::chmod((bin + "/claude").c_str(), 0700), 0);
  std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  UserTerminal t(dir_->path(), {"sh", "-c", "echo READY; read l; echo \"got:$l\"; read m"}, 24, 80,
                 {"PATH=" + path, "FAKE_DIR=" + dir_->path(), "ZELK_SUMMARY_AI=claude"});
  ASSERT_TRUE(t.WaitText("READY")) << t.Dump();
  auto c = daemonClient(dir_->path());
  protocol::RunConfig run;
  run.ID = "api";
  run.Path = dir_->path();
  run.Mode = "background";
  run.Raw = true;
  run.Command = "sh";
  run.Args = {"-c", "echo 'Error: connect ECONNREFUSED 127.0.0.1:5432'; exec sleep 60"};
  ASSERT_TRUE(c->Run(run));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.Row(24).find("1 proc") != std::string::npos; }, 20s)) << t.Dump();

  t.Type("\x10m");
  ASSERT_TRUE(t.WaitText("[zelk] Summary in the prompt, not sent: web: boom", 30s)) << t.Dump();
  // Typed into the child's line, not submitted: no "got:" yet.
  ASSERT_TRUE(t.WaitText("web: boom all else OK")) << t.Dump();
  EXPECT_EQ(t.RowWith("got:"), 0) << t.Dump();
  std::ifstream in(dir_->file("claude.stdin"));
  std::string context((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(context.find("--- Process: api ---\nCommand: "), std::string::npos) << context;
  EXPECT_NE(context.find("ECONNREFUSED"), std::string::npos) << context;
  EXPECT_NE(context.find("== PROXIES =="), std::string::npos) << context;
  // The user sends it.
  t.Type("\r");
  ASSERT_TRUE(t.WaitText("got:web: boom all else OK")) << t.Dump();
  (void)c->ProcStop("api", true);
  t.Type("\r");
  EXPECT_EQ(t.WaitExit(), 0);
}

}  // namespace
}  // namespace zelk::cli
