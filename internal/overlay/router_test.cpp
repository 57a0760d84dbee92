// The input router driving the overlay on a real terminal (libvterm): keys
// come through a pipe as from the user's terminal, what the child would
// receive is read from another pipe, and the daemon and the AI are fakes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/overlay/input_router.h"
#include "internal/overlay/protected_writer.h"
#include "internal/overlay/term_overlay.h"
#include "internal/overlay/vterm_screen_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;

struct FakeDaemon final : BashRunner, ProcessOutputFetcher, DaemonActions {
  std::mutex mu;
  std::vector<std::string> commands, scripts, fetched;
  Result<std::string> RunBashCommand(const std::string& command) override {
    std::lock_guard lock(mu);
    commands.push_back(command);
    return "bash-1-1";
  }
  Result<std::string> GetProcessOutput(const std::string& id, int tail) override {
    std::lock_guard lock(mu);
    fetched.push_back(id + "/" + std::to_string(tail));
    return "\x1b[2J\x1b[31mlistening on :3000\x1b[0m\n";
  }
  Result<std::vector<std::string>> DetectScripts() override { return std::vector<std::string>{"dev", "test"}; }
  Result<std::string> RunScript(const std::string& s) override {
    std::lock_guard lock(mu);
    scripts.push_back(s);
    return s;
  }
  Result<std::string> StartProxy(const std::string& url) override { return "p on x -> " + url; }
  Result<> StopProxy(const std::string&) override { return {}; }
};

// Fails with the given message until told to succeed.
struct FakeConnector final : DaemonConnector {
  std::atomic<bool> succeed{false};
  std::string message;
  Result<> Connect() override {
    if (succeed) return {};
    return Fail("{}", message);
  }
  bool IsConnected() override { return succeed; }
};

// A summary that waits until the test lets it finish.
struct SlowSummarizer final : StatusSummarizer {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  bool IsAvailable() override { return true; }
  Result<SummaryResult> Summarize(const Context& ctx, const std::function<void(std::string)>& progress) override {
    started = true;
    progress("[zelk] Calling claude with 42 bytes of context...\r\n");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release || ctx.Done(); });
    SummaryResult r;
    r.Summary = "\u2022 web: EADDRINUSE\n\u2022 proxy dev: 3 errors\r\n";
    return r;
  }
};

class Rig {
 public:
  explicit Rig(OverlayConfig config = {}) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(child_, O_CLOEXEC | O_NONBLOCK), 0);
    overlay = std::make_unique<Overlay>(screen_, 80, 24, std::move(config));
    overlay->SetGate(&gate);
    router = std::make_unique<InputRouter>(in_[0], child_[1], *overlay, 0x10);
  }
  ~Rig() {
    router->Stop();
    for (int fd : {in_[0], in_[1], child_[0], child_[1]}) ::close(fd);
  }
  void Connected(std::vector<ProcessInfo> procs = {}) {
    Status s;
    s.DaemonConnected = ConnectionStatus::Connected;
    s.Processes = std::move(procs);
    overlay->UpdateStatus(s);
  }
  void Type(std::string_view keys) { ASSERT_EQ(::write(in_[1], keys.data(), keys.size()), ssize_t(keys.size())); }
  // Keys as one read of the router, on the test's thread (no Start).
  void Read(std::string_view keys) { router->HandleBytes(keys); }
  std::string Dump() {
    std::lock_guard lock(mu_);
    return term_.Dump();
  }
  bool AltScreen() {
    std::lock_guard lock(mu_);
    return term_.AltScreen();
  }
  bool Shows(const std::string& text) { return Dump().find(text) != std::string::npos; }
  bool WaitShows(const std::string& text) {
    return zelk::testing::WaitUntil([&] { return Shows(text); }, 10s);
  }
  // Everything the child received so far.
  std::string Child() {
    char buf[256];
    ssize_t n;
    while ((n = ::read(child_[0], buf, sizeof buf)) > 0) childGot_.append(buf, static_cast<size_t>(n));
    return childGot_;
  }
  OutputGate gate{sink_};
  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<InputRouter> router;

 private:
  std::mutex mu_;
  testing::VTermScreen term_{24, 80};
  FuncWriter screen_{[this](std::string_view d) -> WriteResult {
    std::lock_guard lock(mu_);
    term_.Feed(d);
    return {d.size(), std::nullopt};
  }};
  FuncWriter sink_{[](std::string_view d) -> WriteResult { return {d.size(), std::nullopt}; }};
  int in_[2] = {-1, -1};
  int child_[2] = {-1, -1};
  std::string childGot_;
};

// Ctrl+P, shortcuts, arrows, Back, Escape and the digits, as a user types
// them.
TEST(Router, MenuNavigation) {
  Rig rig;
  auto daemon = std::make_shared<FakeDaemon>();
  rig.router->SetOutputFetcher(daemon);
  rig.router->SetDaemonActions(daemon);
  rig.router->Start();

  // Before any snapshot the daemon is not known to be there.
  rig.Type("\x10");
  ASSERT_TRUE(rig.WaitShows("zelk (disconnected)")) << rig.Dump();
  EXPECT_TRUE(rig.AltScreen());
  EXPECT_TRUE(rig.gate.IsFrozen());
  rig.Type("q");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.AltScreen(); })) << rig.Dump();
  EXPECT_FALSE(rig.gate.IsFrozen());

  rig.Connected({{"web", "npm run dev", "running", 0ms}, {"api", "go run .", "failed", 0ms}});
  rig.Type("\x10");
  ASSERT_TRUE(rig.WaitShows("[r] Run script...")) << rig.Dump();
  EXPECT_TRUE(rig.Shows("[2] api (failed)")) << rig.Dump();
  // Ctrl+P inside the menu does nothing; p opens Processes, l its list.
  rig.Type("\x10p");
  ASSERT_TRUE(rig.WaitShows("[l] List all")) << rig.Dump();
  rig.Type("l");
  ASSERT_TRUE(rig.WaitShows("web (running)")) << rig.Dump();
  rig.Type("b");
  ASSERT_TRUE(rig.WaitShows("[l] List all")) << rig.Dump();
  rig.Type("b");
  ASSERT_TRUE(rig.WaitShows("[r] Run script...")) << rig.Dump();
  // Down twice and Enter: the third item, Processes; Escape closes all.
  rig.Type("\x1b[B\x1b[B");
  rig.Type("\r");
  ASSERT_TRUE(rig.WaitShows("[l] List all")) << rig.Dump();
  rig.Type("\x1b");  // a lone ESC: Escape after the timer
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.AltScreen(); })) << rig.Dump();
  EXPECT_EQ(rig.overlay->State(), OverlayState::Indicator);

  // A capital R runs the item with shortcut r: the detected scripts.
  rig.Type("\x10R");
  ASSERT_TRUE(rig.WaitShows("Run script")) << rig.Dump();
  ASSERT_TRUE(rig.WaitShows("[ ] test")) << rig.Dump();
  rig.Type("\x1b[B\r");  // the second script
  ASSERT_TRUE(zelk::testing::WaitUntil([&] {
    std::lock_guard lock(daemon->mu);
    return daemon->scripts == std::vector<std::string>{"test"};
  }));
  ASSERT_TRUE(rig.WaitShows("[zelk] Started test")) << rig.Dump();

  // 2 in the menu shows the second process's output, stripped; the next key
  // closes the viewer and goes no further.
  rig.Type("\x10" "2");
  ASSERT_TRUE(rig.WaitShows("Process: api | Command: go run . | State: failed")) << rig.Dump();
  EXPECT_TRUE(rig.Shows("listening on :3000")) << rig.Dump();
  EXPECT_TRUE(rig.AltScreen());
  EXPECT_TRUE(rig.gate.IsFrozen()) << "the child's output would draw over the viewer";
  {
    std::lock_guard lock(daemon->mu);
    EXPECT_EQ(daemon->fetched, std::vector<std::string>{"api/100"});
  }
  rig.Type("\x1b[A");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.AltScreen(); })) << rig.Dump();
  rig.Type("z");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return rig.Child() == "z"; })) << rig.Child();
}

// The input box's editing keys, and Enter handing the command to the bash
// runner.
TEST(Router, InputBox) {
  Rig rig;
  auto daemon = std::make_shared<FakeDaemon>();
  rig.router->SetBashRunner(daemon);
  rig.router->Start();
  rig.Connected();
  rig.Type("\x10" "b");
  ASSERT_TRUE(rig.WaitShows("Bash Command")) << rig.Dump();
  rig.Type("ls -la");
  ASSERT_TRUE(rig.WaitShows("> ls -la")) << rig.Dump();
  rig.Type("\x17" "X");  // Ctrl+W leaves "ls "
  ASSERT_TRUE(rig.WaitShows("> ls X")) << rig.Dump();
  rig.Type("\x15" "\r");  // Ctrl+U empties; Enter on nothing does nothing
  rig.Type("echo \xc3\xa9t\xc3\xa9\x7f\x7f" "\r");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] {
    std::lock_guard lock(daemon->mu);
    return !daemon->commands.empty();
  })) << rig.Dump();
  std::lock_guard lock(daemon->mu);
  EXPECT_EQ(daemon->commands, std::vector<std::string>{"echo \xc3\xa9"});
  EXPECT_EQ(rig.Child(), "");
  ASSERT_TRUE(rig.WaitShows("[zelk] Started bash-1-1")) << rig.Dump();
  EXPECT_FALSE(rig.AltScreen());

  // An arrow typed into the box does nothing and none of it reaches the
  // child; Escape closes the box.
  rig.Type("\x10" "b");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return rig.overlay->State() == OverlayState::Input; }));
  rig.Type("\x1b[Az");
  ASSERT_TRUE(rig.WaitShows("> z")) << rig.Dump();
  rig.Type("\x1b");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.AltScreen(); })) << rig.Dump();
  rig.Type("k");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return rig.Child() == "k"; })) << rig.Child();
}

// The summary runs beside the keys: the user can still type (and press
// Ctrl+C) into the tool meanwhile. Its texts for the user go on the status
// row; the summary goes into the tool's prompt as one line, not submitted.
TEST(Router, SummaryKeepsKeysFlowingAndSubmitsNothing) {
  Rig rig;
  rig.router->Start();
  rig.Connected();
  rig.Type("\x10m");
  ASSERT_TRUE(rig.WaitShows("[zelk] No AI summarizer configured")) << rig.Dump();
  rig.router->Stop();

  Rig live;
  auto ai = std::make_shared<SlowSummarizer>();
  std::mutex mu;
  std::vector<std::string> pasted;
  live.router->SetSummarizer(ai);
  live.router->SetPaste([&](std::string text) {
    std::lock_guard lock(mu);
    pasted.push_back(text);
  });
  live.router->Start();
  live.Connected();
  live.Type("\x10m");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return ai->started.load(); }));
  ASSERT_TRUE(live.WaitShows("[zelk] Calling claude with 42 bytes of context...")) << live.Dump();
  live.Type("abc\x03");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return live.Child() == "abc\x03"; })) << live.Child();
  {
    std::lock_guard lock(ai->mu);
    ai->release = true;
  }
  ai->cv.notify_all();
  ASSERT_TRUE(live.WaitShows("[zelk] Summary in the prompt, not sent: \u2022 web: EADDRINUSE")) << live.Dump();
  std::lock_guard lock(mu);
  EXPECT_EQ(pasted, std::vector<std::string>{"\u2022 web: EADDRINUSE \u2022 proxy dev: 3 errors"});
  EXPECT_EQ(live.Child(), "abc\x03") << "the router typed into the tool by itself";
}

// "Connect to daemon" from the disconnected menu: a failure shows its
// message (cut to 57 bytes and "...") with Retry; a success, after an
// immediate poll, gives the main menu.
TEST(Router, ConnectFailureThenRetry) {
  std::atomic<int> polls{0};
  Rig rig;
  auto connector = std::make_shared<FakeConnector>();
  connector->message = std::string(40, 'a') + std::string(60, 'b');
  rig.router->SetDaemonConnector(connector);
  rig.router->SetRefresh([&] {
    ++polls;
    rig.Connected();
  });
  rig.router->Start();
  rig.Type("\x10");
  ASSERT_TRUE(rig.WaitShows("[c] Connect to daemon")) << rig.Dump();
  rig.Type("c");
  ASSERT_TRUE(rig.WaitShows("Connection Failed")) << rig.Dump();
  EXPECT_TRUE(rig.Shows(std::string(40, 'a') + std::string(17, 'b') + "...")) << rig.Dump();
  EXPECT_EQ(polls.load(), 0);
  connector->succeed = true;
  rig.Type("r");
  ASSERT_TRUE(rig.WaitShows("[r] Run script...")) << rig.Dump();
  EXPECT_EQ(polls.load(), 1);
}

// "Cancel typing", in the menu with or without the daemon, stops what pages
// are typing into the tool and says so; the key itself reaches no one.
TEST(Router, CancelTyping) {
  Rig rig;
  std::atomic<int> cancels{0};
  rig.router->SetCancelTyping([&] { ++cancels; });
  rig.router->Start();
  rig.Type("\x10");
  ASSERT_TRUE(rig.WaitShows("[t] Cancel typing")) << rig.Dump();
  rig.Type("t");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return cancels.load() == 1 && !rig.AltScreen(); })) << rig.Dump();
  rig.Connected();
  ASSERT_TRUE(rig.WaitShows("[zelk] Typing cancelled")) << rig.Dump();
  rig.Type("\x10");
  ASSERT_TRUE(rig.WaitShows("[t] Cancel typing")) << rig.Dump();
  EXPECT_TRUE(rig.Shows("[r] Run script...")) << rig.Dump();
  rig.Type("t");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return cancels.load() == 2 && !rig.AltScreen(); })) << rig.Dump();
  EXPECT_EQ(rig.Child(), "");
}

// The toggle gives the child its row back and takes it again; leaving the
// alternate screen asks the child to redraw.
TEST(Router, ToggleIndicatorAndScreenReturn) {
  std::atomic<int> returned{0};
  std::mutex mu;
  std::vector<bool> changes;
  OverlayConfig config;
  config.OnIndicatorChange = [&](bool shown) {
    std::lock_guard lock(mu);
    changes.push_back(shown);
  };
  config.OnScreenReturned = [&] { ++returned; };
  Rig rig(config);
  rig.router->Start();
  rig.Connected();
  ASSERT_TRUE(rig.WaitShows("daemon")) << rig.Dump();
  rig.Type("\x10i");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.overlay->ShowIndicator() && !rig.AltScreen(); }));
  EXPECT_FALSE(rig.Shows("daemon")) << rig.Dump();
  rig.Connected();  // a snapshot while hidden draws nothing
  EXPECT_FALSE(rig.Shows("daemon")) << rig.Dump();
  rig.Type("\x10i");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return rig.overlay->ShowIndicator(); }));
  ASSERT_TRUE(rig.WaitShows("Ctrl+P")) << rig.Dump();
  std::lock_guard lock(mu);
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
  EXPECT_EQ(returned.load(), 2);
}

// Outside the menu every byte reaches the child unchanged, however the
// terminal encodes keys and reports and wherever a read cuts them; only the
// hot key, plain or in the kitty and modifyOtherKeys forms, is taken.
TEST(Router, PassesEverythingButTheHotKey) {
  const std::string stream =
      "plain \xc3\xa9\r\x1b[A\x1bOA\x1b[1;5C\x1b[<0;12;5M\x1b[<0;12;5m\x1b[M !!\x1b[32;10;5M\x1b[I\x1b[O"
      "\x1b[113;5u\x1b[106u\x1b[112;5:3u\x1b[27;5;113~\x1bx\x1b\x1b]11;rgb:0/0/0\x1b\\\x1b[?62;c\x1b[3~"
      "\x1b[" + std::string(70, '9') + "m\x7f\x03\x1b";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Rig rig;
    rig.Read(stream.substr(0, cut));
    rig.Read(stream.substr(cut));
    if (rig.router->EscapePending()) rig.router->HandleEscapeTimeout();
    ASSERT_EQ(rig.Child(), stream);
    ASSERT_EQ(rig.overlay->State(), OverlayState::Indicator);
  }
  // The hot key in its three forms opens the menu and reaches no one (its
  // release neither); the kitty Escape closes the menu.
  for (std::string hot : {"\x10", "\x1b[112;5u", "\x1b[112;5:1u", "\x1b[27;5;112~"}) {
    SCOPED_TRACE(::testing::PrintToString(hot));
    Rig rig;
    rig.Read("a" + hot + "\x1b[112;5:3u");
    EXPECT_EQ(rig.overlay->State(), OverlayState::Menu);
    rig.Read("\x1b[27u");
    EXPECT_EQ(rig.overlay->State(), OverlayState::Indicator);
    EXPECT_EQ(rig.Child(), "a");
  }
}

// The menu's keys in every form a terminal sends them (application cursor
// and keypad modes, the kitty protocol); mouse and focus reports and key
// releases neither close the menu nor type anything.
TEST(Router, MenuKeysInEveryForm) {
  Rig rig;
  rig.Connected();
  rig.Read("\x1b[112;5u");
  ASSERT_TRUE(rig.Shows("[r] Run script...")) << rig.Dump();
  // Down twice (SS3, then with a modifier and a kitty event type) and the
  // keypad's Enter: the third item, Processes.
  rig.Read("\x1bOB");
  rig.Read("\x1b[1;5:1B\x1bOM");
  ASSERT_TRUE(rig.Shows("[l] List all")) << rig.Dump();
  const std::string before = rig.Dump();
  for (std::string report : {"\x1b[<0;5;5M", "\x1b[<0;5;5m", "\x1b[<35;20;7M", "\x1b[M !!", "\x1b[M#5+",
                             "\x1b[32;10;5M", "\x1b[I", "\x1b[O", "\x1b[108;1:3u", "\x1b[5;1:3~"}) {
    SCOPED_TRACE(::testing::PrintToString(report));
    rig.Read(report);
    EXPECT_EQ(rig.overlay->State(), OverlayState::Menu);
    EXPECT_EQ(rig.Dump(), before);
  }
  // Keys as the kitty protocol reports every key: b is Back (to the top
  // item), Up stays there, Enter runs "Run script..." (no daemon: no
  // scripts).
  rig.Read("\x1b[98u");
  ASSERT_TRUE(rig.Shows("[r] Run script...")) << rig.Dump();
  rig.Read("\x1bOA\x1b[A\x1b[13u");
  ASSERT_TRUE(rig.Shows("(no scripts detected)")) << rig.Dump();
  rig.Read("\x1b[27u");
  EXPECT_EQ(rig.overlay->State(), OverlayState::Indicator);
  EXPECT_FALSE(rig.AltScreen());
  EXPECT_EQ(rig.Child(), "");
}

// Inside a bracketed paste nothing is a key: a pasted Ctrl+P opens nothing
// and the whole paste reaches the child, wherever reads cut it. A paste
// into an open menu runs no shortcut; one into the input box is its text.
TEST(Router, PasteIsNeverAKey) {
  const std::string paste = "\x1b[200~echo \x10mb1\x1b[A\x1b[201\x1b[20x\n\x1b[201~";
  for (size_t cut = 0; cut <= paste.size(); ++cut) {
    SCOPED_TRACE(cut);
    Rig rig;
    rig.Connected();
    rig.Read(paste.substr(0, cut));
    rig.Read(paste.substr(cut));
    rig.Read("k");
    ASSERT_EQ(rig.Child(), paste + "k");
    ASSERT_EQ(rig.overlay->State(), OverlayState::Indicator);
  }
  Rig rig;
  auto daemon = std::make_shared<FakeDaemon>();
  rig.router->SetBashRunner(daemon);
  rig.router->SetOutputFetcher(daemon);
  rig.Connected({{"web", "npm run dev", "running", 0ms}});
  rig.Read("\x10");
  rig.Read("\x1b[200~qb1r\r\x1b[201~");
  EXPECT_EQ(rig.overlay->State(), OverlayState::Menu);
  EXPECT_TRUE(rig.Shows("[r] Run script...")) << rig.Dump();
  rig.Read("b");
  ASSERT_EQ(rig.overlay->State(), OverlayState::Input);
  rig.Read("\x1b[200~ls\n-la \x1b[201~");
  rig.Read("\x1b[200~\x10\x1b[201~");
  EXPECT_TRUE(rig.Shows("> ls -la")) << rig.Dump();
  EXPECT_EQ(rig.overlay->State(), OverlayState::Input);
  rig.Read("\x1b");
  rig.router->HandleEscapeTimeout();
  EXPECT_EQ(rig.overlay->State(), OverlayState::Indicator);
  EXPECT_EQ(rig.Child(), "");
  // A paste whose end never comes is given up: the hot key works again.
  rig.Read("\x1b[200~abc");
  rig.router->HandleEscapeTimeout();
  rig.Read("\x10");
  EXPECT_EQ(rig.overlay->State(), OverlayState::Menu);
  EXPECT_EQ(rig.Child(), "\x1b[200~abc");
}

// A bash command that throws.
struct ThrowingRunner final : BashRunner {
  Result<std::string> RunBashCommand(const std::string&) override { throw std::runtime_error("boom"); }
};

// A summary under way (up to two minutes) holds up no other action; it
// shows while it runs, a second one is refused, and an exception in an
// action or in a key's handling is reported, not let through to abort.
TEST(Router, SlowActionsHoldUpNothing) {
  Rig rig;
  auto ai = std::make_shared<SlowSummarizer>();
  auto daemon = std::make_shared<FakeDaemon>();
  rig.router->SetSummarizer(ai);
  rig.router->SetBashRunner(daemon);
  rig.router->SetOutputFetcher(daemon);
  rig.router->Start();
  rig.Connected({{"web", "npm run dev", "running", 0ms}});
  rig.Type("\x10m");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return ai->started.load(); }));
  rig.Type("\x10" "b");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return rig.overlay->State() == OverlayState::Input; }));
  rig.Type("make\r");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] {
    std::lock_guard lock(daemon->mu);
    return daemon->commands == std::vector<std::string>{"make"};
  })) << "the bash command waited for the summary";
  rig.Type("\x10" "1");
  ASSERT_TRUE(rig.WaitShows("Process: web")) << rig.Dump();
  rig.Type("z");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return !rig.AltScreen(); })) << rig.Dump();
  rig.Type("\x10m");
  ASSERT_TRUE(rig.WaitShows("[zelk] A summary is already running")) << rig.Dump();
  // Once the notices are gone, the row still says the summary runs.
  rig.overlay->SetNotice("", 0ms);
  ASSERT_TRUE(rig.WaitShows("Summarizing\u2026")) << rig.Dump();
  {
    std::lock_guard lock(ai->mu);
    ai->release = true;
  }
  ai->cv.notify_all();
  ASSERT_TRUE(rig.WaitShows("[zelk] Summary in the prompt")) << rig.Dump();
  rig.overlay->SetNotice("", 0ms);
  EXPECT_TRUE(zelk::testing::WaitUntil([&] { return !rig.Shows("Summarizing"); })) << rig.Dump();
  rig.router->Stop();

  zelk::testing::LogCapture logs;
  Rig broken;
  broken.router->SetBashRunner(std::make_shared<ThrowingRunner>());
  broken.router->SetCancelTyping([] { throw std::runtime_error("cancel broke"); });
  broken.router->Start();
  broken.Connected();
  broken.Type("\x10" "b");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return broken.overlay->State() == OverlayState::Input; }));
  broken.Type("ls\r");
  ASSERT_TRUE(broken.WaitShows("Internal error in a menu action: boom")) << broken.Dump();
  broken.Type("\x10t");
  ASSERT_TRUE(broken.WaitShows("Internal error in key handling: cancel broke")) << broken.Dump();
  broken.Type("w");
  ASSERT_TRUE(zelk::testing::WaitUntil([&] { return broken.Child() == "w"; })) << broken.Child();
  EXPECT_NE(logs.Text().find("boom"), std::string::npos);
}

// An open menu follows the daemon's state: the first snapshot after start
// (or after the daemon came up) turns the disconnected menu into the main
// one without a key, keeping the selected item; losing the daemon turns it
// back.
TEST(Router, OpenMenuFollowsTheConnection) {
  Rig rig;
  std::atomic<int> cancels{0};
  rig.router->SetCancelTyping([&] { ++cancels; });
  rig.Read("\x10");
  ASSERT_TRUE(rig.Shows("zelk (disconnected)")) << rig.Dump();
  rig.Read("\x1b[B\x1b[B");  // "Cancel typing"
  rig.Connected();
  EXPECT_TRUE(rig.Shows("[r] Run script...")) << rig.Dump();
  EXPECT_FALSE(rig.Shows("disconnected")) << rig.Dump();
  Status lost;
  lost.DaemonConnected = ConnectionStatus::Disconnected;
  rig.overlay->UpdateStatus(lost);
  EXPECT_TRUE(rig.Shows("[c] Connect to daemon")) << rig.Dump();
  rig.Connected();
  rig.Read("\r");
  EXPECT_EQ(cancels.load(), 1) << "the selection moved off the chosen item";
  EXPECT_EQ(rig.overlay->State(), OverlayState::Indicator);
}

// The status row's frame saves and restores the cursor with the terminal's
// one slot: it waits while the child holds a saved cursor.
TEST(ProtectedWriterOverlay, FramesWaitForTheChildsCursorRestore) {
  std::string got;
  FuncWriter out{[&](std::string_view d) -> WriteResult {
    got.append(d);
    return {d.size(), std::nullopt};
  }};
  FilterConfig patient;
  patient.SavedCursorHold = std::chrono::hours(1);  // never runs out here
  auto w = ProtectedWriter::New(out, 80, 24, patient);
  (void)w->TakeRedrawRequest();
  for (std::string save : {"\x1b" "7", "\x1b[s"}) {
    SCOPED_TRACE(::testing::PrintToString(save));
    got.clear();
    w->Write("a" + save + "\x1b[5;5Hb");
    EXPECT_FALSE(w->WriteOverlay("<frame>", out));
    EXPECT_TRUE(w->TakeRedrawRequest());
    w->Write(save == "\x1b[s" ? "\x1b[u" : "\x1b" "8");
    EXPECT_TRUE(w->WriteOverlay("<frame>", out));
    EXPECT_NE(got.find("<frame>"), std::string::npos);
  }
  // A child that saves and never restores holds the row back only so long.
  {
    FilterConfig config;
    config.SavedCursorHold = std::chrono::milliseconds(50);
    auto held = ProtectedWriter::New(out, 80, 24, config);
    held->Write("\x1b" "7");
    EXPECT_TRUE(zelk::testing::WaitUntil([&] { return held->WriteOverlay("<frame>", out); }));
  }
  // The row's owner can give the row back: the region then spans all rows.
  got.clear();
  (void)w->SetProtectBottomRows(0);
  EXPECT_NE(got.find("\x1b[1;24r"), std::string::npos) << ::testing::PrintToString(got);
  got.clear();
  w->Write("\x1b[24;1Hx");
  EXPECT_EQ(got, "\x1b[24;1Hx");
}

}  // namespace
}  // namespace zelk::overlay
