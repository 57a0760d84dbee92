#include "cmd/zelk/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cmd/zelk/overlay_server.h"
#include "cmd/zelk/terminal_restorer.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/task_log.h"
#include "internal/base/unix_socket.h"
#include "internal/daemon/resilient.h"
#include "internal/overlay/activity_monitor.h"
#include "internal/overlay/daemon_helpers.h"
#include "internal/overlay/input_router.h"
#include "internal/overlay/mode_tracker.h"
#include "internal/overlay/output_gate.h"
#include "internal/overlay/protected_writer.h"
#include "internal/overlay/summarizer.h"
#include "internal/overlay/term_overlay.h"
#include "internal/overlay/writer.h"
#include "internal/process/pty.h"
#include "internal/process/spawn.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the wrapper keeps copying the child's output after the child
// exited: a grandchild that holds the terminal open must not keep it alive.
constexpr auto kDrainQuiet = 100ms;
constexpr auto kDrainMax = 1s;
// The steps from SIGINT to SIGTERM to SIGKILL when the wrapper is told to end.
constexpr auto kEscalateAfter = 2s;
// Ctrl+P opens the overlay's menu.
constexpr char kOverlayHotkey = 0x10;

Result<> writeAll(int fd, std::string_view data) {
  overlay::FdWriter w(fd);
  auto r = w.Write(data);
  if (r.err) return Fail(*r.err);
  return {};
}

// The size of the user's terminal; 80 x 24 when it cannot be read.
struct Size {
  int cols = 80;
  int rows = 24;
};

std::optional<Size> readSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

// The spinner shown while the child starts: a braille frame and the message,
// redrawn every 80 ms from the first tick on. Stop returns once it no longer
// draws; the line is not cleared.
class Spinner {
 public:
  explicit Spinner(std::string message)
      : message_(std::move(message)), thread_([this] { GuardThread("spinner", [this] { run(); }); }) {}
  ~Spinner() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    static constexpr std::string_view kFrames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                                   "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
    std::unique_lock lock(mu_);
    for (size_t i = 0;; ++i) {
      if (cv_.wait_for(lock, 80ms, [this] { return stop_; })) return;
      (void)writeAll(STDOUT_FILENO, fmt::format("\r{} {}", kFrames[i % std::size(kFrames)], message_));
    }
  }

  std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// whole write at a time.
class LockedStdout final : public overlay::Writer {
 public:
  overlay::WriteResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return out_.Write(data);
  }

 private:
  std::mutex mu_;
  overlay::FdWriter out_{STDOUT_FILENO};
};

// The connection to the daemon: connects (starting a daemon when none runs),
// registers the control socket with OVERLAY SET, again after every
// reconnection, and reports activity changes. Connecting is retried with a
// backoff until it succeeds, so a daemon that comes up later still learns of
// the wrapper. Reports are sent from this task, never from the output path;
// when changes come faster than the daemon answers, only the latest is sent.
class DaemonLink {
 public:
  // controlSocket empty: the control server does not listen, nothing is
  // registered.
  DaemonLink(std::string daemonSocket, std::string controlSocket)
      : daemonSocket_(std::move(daemonSocket)),
        controlSocket_(std::move(controlSocket)),
        thread_([this] { GuardThread("daemon link", [this] { run(); }); }) {}
  ~DaemonLink() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Called on the link's thread after every registration, so the status
  // row and an open menu learn of the daemon at once.
  void SetOnRegistered(std::function<void()> f) {
    std::lock_guard lock(mu_);
    onRegistered_ = std::move(f);
  }

  void ReportActivity(bool active) {
    {
      std::lock_guard lock(mu_);
      pending_ = active;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    daemon::ResilientClientConfig config = daemon::DefaultResilientClientConfig();
    if (!daemonSocket_.empty()) config.AutoStartConfig.SocketPath = daemonSocket_;
    if (!controlSocket_.empty()) {
      config.OnReconnect = [this, path = controlSocket_](daemon::Client& c) -> Result<> {
        auto reply = c.OverlaySet(path);
        if (!reply) return Fail(reply.error());
        registered();
        return {};
      };
    }
    std::unique_ptr<daemon::ResilientClient> client;
    auto backoff = std::chrono::milliseconds(200);
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      auto candidate = daemon::NewResilientClient(config);
      if (candidate->Connect()) {
        client = std::move(candidate);
        if (!controlSocket_.empty() && client->OverlaySet(controlSocket_)) registered();
        break;
      }
      candidate.reset();
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, backoff, [this] { return stop_; })) return;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 30s);
    }
    while (true) {
      bool active = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || pending_.has_value(); });
        if (stop_) break;
        active = *pending_;
        pending_.reset();
      }
      (void)client->BroadcastActivity(active, {});
    }
    // Leaving: the wrapper registered before this one gets the page events
    // again.
    if (!controlSocket_.empty()) {
      (void)client->WithClient([this](daemon::Client& c) { return c.OverlayUnregister(controlSocket_); });
    }
    (void)client->Close();
  }

  void registered() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = onRegistered_;
    }
    if (f) f();
  }

  const std::string daemonSocket_;
  const std::string controlSocket_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<bool> pending_;
  std::function<void()> onRegistered_;
  std::thread thread_;
};

// Copies the user's keys to the child until told to stop; the end of
// standard input ends the copy, not the wrapper.
class InputCopier {
 public:
  InputCopier(int master)
      : master_(master),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        thread_([this] { GuardThread("input copy", [this] { run(); }); }) {}
  ~InputCopier() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    char buf[4096];
    while (true) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;
      if (!writeToMaster(std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }

  // Waits for room with the stop event beside it, so a child that stops
  // reading its input cannot keep the wrapper from ending.
  bool writeToMaster(std::string_view data) {
    while (!data.empty()) {
      pollfd fds[2] = {{master_, POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) return false;
      ssize_t put = ::write(master_, data.data(), data.size());
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put < 0) return false;
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  int master_;
  Fd stop_;
  std::thread thread_;
};

// Signals the child's process group and the terminal's foreground group:
// a command run through `$SHELL -ic` is a job of the interactive shell, in a
// group of its own, and the shell ignores SIGTERM.
void signalChild(const process::PtyProcess& pty, int sig) {
  (void)pty.Signal(sig);
  pid_t fg = ::tcgetpgrp(pty.Master());
  if (fg > 0 && fg != pty.Pid() && ::kill(-fg, sig) != 0 && errno != ESRCH) {
    Logf("error signalling the foreground group {}: {}", fg, ErrnoError(errno));
  }
}

// Where the log goes while the terminal is raw: a line written there would
// land in the middle of the child's screen.
std::string runLogPath() {
  std::string path = RuntimeSocketPath("korvane-run");
  path.resize(path.size() - std::string_view(".sock").size());
  return path + ".log";
}

constexpr off_t kMaxRunLog = 4 << 20;

// Sends the log to the run's log file until destroyed; a file that cannot
// be opened as our own regular file discards it instead.
class LogToFile {
 public:
  LogToFile() {
    std::string path = runLogPath();
    fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    struct stat st{};
    if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) fd_.Close();
    // Runs append to it; one that finds it past its cap starts it afresh.
    if (fd_ && st.st_size > kMaxRunLog) (void)!::ftruncate(fd_.get(), 0);
    previous_ = SetLogFd(fd_ ? fd_.get() : -1);
  }
  ~LogToFile() { (void)SetLogFd(previous_); }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;

 private:
  Fd fd_;
  int previous_ = 2;
};

struct RunResult {
  // The shell reported that the command does not exist.
  bool notFound = false;
  // The child's exit status as a shell reports it: its own code, or 128
  // plus the signal that ended it (1 when its end could not be read).
  int exitCode = 0;
};

Result<RunResult> runWithPTY(const RunOptions& opts, int sigfd, TerminalRestorer& terminal,
                             std::optional<LogToFile>& logFile) {
  const std::string& name = opts.command.front();
  ChildCommand child =
      CommandWithArgs(name, std::vector<std::string>(opts.command.begin() + 1, opts.command.end()));

  const bool stdinTty = ::isatty(STDIN_FILENO) == 1;
  Size size = readSize(STDIN_FILENO).value_or(Size{});
  // The bottom row is the status row's while the indicator is shown; the
  // toggle in the menu gives it back to the child and takes it again.
  std::atomic<bool> reserveRow{opts.useTermOverlay && opts.showIndicator && size.rows > 1};
  auto childRows = [&](const Size& s) { return reserveRow.load() && s.rows > 1 ? s.rows - 1 : s.rows; };

  process::PtyConfig config;
  config.Command = child.program;
  config.Args = child.args;
  config.Rows = static_cast<unsigned short>(childRows(size));
  config.Cols = static_cast<unsigned short>(size.cols);
  auto spinner = std::make_unique<Spinner>(fmt::format("Starting {}...", name));
  auto started = process::StartPty(config);
  spinner.reset();
  if (!started) return Fail("failed to start pty: {}", started.error());
  process::PtyProcess pty = std::move(*started);

  terminal.Touched();
  terminal.SetRows(size.rows);
  terminal.SetStatusRow(reserveRow.load());
  (void)writeAll(STDOUT_FILENO, "\x1b[2J\x1b[H");

  if (stdinTty) {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return Fail("failed to set raw mode: {}", ErrnoError(errno));
    terminal.SaveMode(mode);
    logFile.emplace();
    termios raw = mode;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
      return Fail("failed to set raw mode: {}", ErrnoError(errno));
    }
  }

  // The control server; a socket that cannot listen is never registered.
  auto server = NewOverlay(opts.overlaySocketPath, pty.Master());
  std::string registered;
  if (auto r = server->Start(); r) registered = server->SocketPath();

  auto link = std::make_unique<DaemonLink>(opts.daemonSocket, registered);

  // The output chain: the child's output goes through the activity monitor,
  // the protected writer and the output gate to the terminal; the overlay
  // draws to the same terminal, one whole frame per write.
  LockedStdout out;
  std::atomic<int> termRows{size.rows};
  std::atomic<int> termCols{size.cols};
  // When the second resize of a size nudge is due (0: none).
  std::atomic<Clock::rep> nudgeBackAt{0};
  // Declared before what uses them: the overlay goes after the router, the
  // fetcher and the protected writer's ticker that call it.
  std::unique_ptr<overlay::OutputGate> gate;
  std::unique_ptr<overlay::Overlay> term;
  std::unique_ptr<overlay::ProtectedWriter> protect;
  std::atomic<overlay::ProtectedWriter*> protectCell{nullptr};
  std::shared_ptr<overlay::StatusFetcher> fetcher;
  std::unique_ptr<overlay::InputRouter> router;
  overlay::Writer* dest = &out;
  if (opts.useTermOverlay) {
    gate = std::make_unique<overlay::OutputGate>(out);
    dest = gate.get();
    overlay::OverlayConfig oc;
    oc.Hotkey = kOverlayHotkey;
    oc.ShowIndicator = reserveRow.load();
    oc.StatusRefreshInterval = 2s;
    oc.OnAction = [&fetcher](overlay::Action a) -> Result<> {
      if (a == overlay::Action::RefreshStatus && fetcher) fetcher->Refresh();
      return {};
    };
    oc.OnIndicatorChange = [&](bool shown) {
      Size now{termCols.load(), termRows.load()};
      if (now.rows < 2) return;
      reserveRow.store(shown);
      terminal.SetStatusRow(shown);
      if (auto* p = protectCell.load()) (void)p->SetProtectBottomRows(shown ? 1 : 0);
      (void)pty.Resize(static_cast<unsigned short>(childRows(now)), static_cast<unsigned short>(now.cols));
    };
    oc.OnScreenReturned = [&] {
      // The gate has written out what the child printed while the overlay
      // had the screen. Only when that was more than it keeps is the child
      // made to draw again: a size nudge, whose second resize waits for a
      // later redraw tick so that the child sees the smaller size first.
      constexpr auto kNudgePause = 300ms;
      if (!gate->LostOutput()) return;
      Size now{termCols.load(), termRows.load()};
      int rows = childRows(now);
      if (rows > 1) {
        (void)pty.Resize(static_cast<unsigned short>(rows - 1), static_cast<unsigned short>(now.cols));
      } else if (now.cols > 1) {
        (void)pty.Resize(static_cast<unsigned short>(rows), static_cast<unsigned short>(now.cols - 1));
      } else {
        return;
      }
      nudgeBackAt.store((Clock::now() + kNudgePause).time_since_epoch().count());
      if (auto* p = protectCell.load()) {
        // The region writes of meanwhile went with the dropped output.
        (void)p->EnforceScrollRegion();
        p->RequestRedraw();
      }
    };
    term = std::make_unique<overlay::Overlay>(out, size.cols, size.rows, std::move(oc));
    term->SetGate(gate.get());
    if (size.rows > 1) {
      // The protected writer is there with or without the status row: it
      // keeps the alternate screen for the overlay, and the toggle moves
      // its region.
      overlay::FilterConfig fc;
      fc.ProtectBottomRows = reserveRow.load() ? 1 : 0;
      fc.RedrawInterval = 200ms;
      fc.OnRedraw = [&] {
        // A reset of the terminal drops the region: set it again.
        auto* p = protectCell.load();
        if (p) (void)p->EnforceScrollRegion();
        if (auto at = nudgeBackAt.load(); at != 0 && p) {
          // The second half of a size nudge, once its pause is over.
          if (Clock::now().time_since_epoch().count() < at) {
            p->RequestRedraw();
          } else if (nudgeBackAt.compare_exchange_strong(at, 0)) {
            Size now{termCols.load(), termRows.load()};
            (void)pty.Resize(static_cast<unsigned short>(childRows(now)), static_cast<unsigned short>(now.cols));
          }
        }
        if (term) {
          term->Redraw();
          terminal.SetAltScreen(term->AltScreenActive());
        }
      };
      protect = overlay::ProtectedWriter::New(*gate, size.cols, size.rows, std::move(fc));
      protectCell.store(protect.get());
      gate->SetReplayPrefix([p = protect.get()](bool opening) { return p->ReplayRegion(opening); });
      term->SetRowWriter([&out, p = protect.get()](std::string_view frame) { return p->WriteOverlay(frame, out); });
      (void)protect->SetSize(size.cols, size.rows);
      dest = protect.get();
    }
    term->Redraw();
  }
  overlay::ActivityMonitorConfig mc;
  mc.IdleTimeout = 2s;
  mc.MinActiveBytes = 10;
  mc.OnStateChange = [&](overlay::ActivityState s) {
    link->ReportActivity(s == overlay::ActivityState::Active);
    if (protect) protect->RequestRedraw();
  };
  auto monitor = overlay::ActivityMonitor::New(*dest, std::move(mc));

  std::unique_ptr<InputCopier> input;
  if (term) {
    fetcher = std::make_shared<overlay::StatusFetcher>(opts.daemonSocket, *term, 2s);
    router = std::make_unique<overlay::InputRouter>(STDIN_FILENO, pty.Master(), *term, kOverlayHotkey);
    router->SetBashRunner(std::make_shared<overlay::DaemonBashRunner>(opts.daemonSocket));
    router->SetOutputFetcher(std::make_shared<overlay::DaemonOutputFetcher>(opts.daemonSocket));
    router->SetDaemonConnector(std::make_shared<overlay::DaemonConnectorImpl>(opts.daemonSocket));
    router->SetDaemonActions(std::make_shared<overlay::DaemonActionsImpl>(opts.daemonSocket));
    router->SetRefresh([f = fetcher.get()] { f->Refresh(); });
    router->SetPaste([s = server.get()](std::string text) { s->Paste(std::move(text)); });
    router->SetCancelTyping([s = server.get()] { s->CancelTyping(); });
    const char* choice = std::getenv("ZELK_SUMMARY_AI");
    auto sc = overlay::SummarizerFromSetting(choice != nullptr ? choice : "");
    if (!sc) {
      Logf("{}", sc.error());
    } else if (*sc) {
      (*sc)->SocketPath = opts.daemonSocket;
      (*sc)->Timeout = 120s;
      router->SetSummarizer(std::make_shared<overlay::Summarizer>(std::move(**sc)));
    }
    // Weak: the link may outlive the fetcher on an early way out.
    link->SetOnRegistered([f = std::weak_ptr(fetcher)] {
      if (auto p = f.lock()) p->RefreshSoon();
    });
    fetcher->Start();
    router->Start();
  } else {
    input = std::make_unique<InputCopier>(pty.Master());
  }

  // The main loop: the child's output, its exit, and the wrapper's signals.
  // It runs until the child has exited and its output is drained, however
  // the two end: a child that closed its terminal or left a descendant
  // holding it is watched (and can be stopped) all the same.
  std::string buf(32 * 1024, '\0');
  overlay::ModeTracker modes;
  uint64_t modesSeen = modes.Version();
  bool exited = false;
  bool outputEnded = false;
  std::optional<Clock::time_point> drainUntil;
  Clock::time_point lastOutput = Clock::now();
  // The next step of ending the child (kNever when none is due): a plain
  // time point, since GCC at -O1 (the thread-sanitizer build) wrongly warns
  // that an optional one may be read uninitialised.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point nextEscalation = kNever;
  int escalation = 0;
  std::optional<process::ExitStatus> status;
  while (!(exited && outputEnded)) {
    int timeout = -1;
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::max<int64_t>(ms, 0));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    if (exited) {
      auto quietEnd = lastOutput + kDrainQuiet;
      if (now >= *drainUntil || now >= quietEnd) break;
      until(std::min(*drainUntil, quietEnd));
    }
    if (nextEscalation != kNever) until(nextEscalation);
    // A descriptor that has nothing more to say leaves the set: an ended
    // terminal and a reaped child's descriptor report a hang-up on every
    // poll, whatever events are asked for.
    pollfd fds[3] = {{outputEnded ? -1 : pty.Master(), POLLIN, 0},
                     {exited ? -1 : pty.PidFd(), POLLIN, 0},
                     {sigfd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) return Fail("poll: {}", ErrnoError(errno));
    now = Clock::now();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(pty.Master(), buf.data(), buf.size());
      if (got > 0) {
        std::string_view data(buf.data(), static_cast<size_t>(got));
        modes.Feed(data);
        if (modes.Version() != modesSeen) {
          modesSeen = modes.Version();
          terminal.SetChildModes(modes.ResetSequence());
          // Without the protected writer the child's alternate screen
          // reaches the terminal as it is.
          if (!protect) terminal.SetAltScreen(modes.AltScreen());
        }
        (void)monitor->Write(data);
        lastOutput = now;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // EIO: every holder of the slave side has closed it.
        outputEnded = true;
      }
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      auto st = pty.TryWait();
      if (!st || *st) {
        if (st) status = **st;
        exited = true;
        // Output the child wrote just before it ended may still be on its
        // way: the quiet period starts now.
        lastOutput = now;
        drainUntil = now + kDrainMax;
        nextEscalation = kNever;
      }
    }
    if (n > 0 && (fds[2].revents & POLLIN) != 0) {
      signalfd_siginfo si{};
      if (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGWINCH) {
          if (auto sz = readSize(STDIN_FILENO)) {
            // The protected writer clears the old status row, now in the
            // child's part of the screen, with the region it writes.
            termRows.store(sz->rows);
            termCols.store(sz->cols);
            terminal.SetRows(sz->rows);
            if (auto r = pty.Resize(static_cast<unsigned short>(childRows(*sz)), static_cast<unsigned short>(sz->cols));
                !r) {
              Logf("error resizing pty: {}", r.error());
            }
            if (protect) (void)protect->SetSize(sz->cols, sz->rows);
            if (term) term->SetSize(sz->cols, sz->rows);
          }
        } else if (!exited && escalation == 0) {
          // Asked to end: ask the child the same way, then harder.
          signalChild(pty, SIGINT);
          escalation = 1;
          nextEscalation = now + kEscalateAfter;
        }
      }
    }
    if (now >= nextEscalation && !exited) {
      signalChild(pty, escalation == 1 ? SIGTERM : SIGKILL);
      ++escalation;
      nextEscalation = escalation <= 2 ? now + kEscalateAfter : kNever;
    }
  }

  // Clean-up, in the reverse order of the set-up.
  if (router) router->Stop();
  if (fetcher) fetcher->Stop();
  input.reset();
  if (protect) protect->Stop();
  monitor->Stop();
  link.reset();
  server->Stop();
  if (term) terminal.SetAltScreen(term->AltScreenActive());
  terminal.Restore();
  pty.CloseMaster();
  RunResult result;
  result.notFound = child.viaShell && status && status->Code == 127;
  result.exitCode = !status ? 1 : status->Signal != 0 ? 128 + status->Signal : status->Code;
  return result;
}

}  // namespace

RunOptions ParseRunWords(const std::vector<std::string>& words) {
  RunOptions opts;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-h" || w == "--help" || w == "help") {
      opts.help = true;
    } else if (w == "--no-indicator") {
      opts.showIndicator = false;
    } else if (w == "--no-overlay") {
      opts.useTermOverlay = false;
    } else if (w == "--overlay-socket" && i + 1 < words.size()) {
      opts.overlaySocketPath = words[++i];
    } else {
      break;
    }
  }
  opts.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return opts;
}

std::string ShellQuote(std::string_view word) {
  static constexpr std::string_view kSpecial = " \t\n'\"\\$`!*?[]{}();<>&|#~";
  if (word.find_first_of(kSpecial) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

ChildCommand CommandWithArgs(const std::string& name, const std::vector<std::string>& args) {
  if (process::LookPath(name)) return ChildCommand{name, args, false};
  const char* shell = std::getenv("SHELL");
  std::string line = ShellQuote(name);
  for (const auto& a : args) {
    line += ' ';
    line += ShellQuote(a);
  }
  return ChildCommand{(shell != nullptr && *shell != '\0') ? shell : "/bin/sh", {"-ic", line}, true};
}

int RunCommand(const std::vector<std::string>& words, const std::string& daemonSocket, const std::string& helpText) {
  RunOptions opts = ParseRunWords(words);
  opts.daemonSocket = daemonSocket;
  if (opts.help) {
    fmt::print("{}", helpText);
    return 0;
  }
  if (opts.command.empty()) {
    fmt::print(stderr, "Error: command is required\n");
    if (words.empty()) fmt::print(stderr, "{}", helpText);
    return 1;
  }

  // The stop signals and SIGWINCH are taken by the main loop alone: block
  // them before any thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&signals, sig);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  Fd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    fmt::print(stderr, "Error: signalfd: {}\n", ErrnoError(errno));
    return 1;
  }

  int code = 0;
  {
    emergency::Handlers handlers;
    std::optional<LogToFile> logFile;
    TerminalRestorer terminal;
    auto result = runWithPTY(opts, sigfd.get(), terminal, logFile);
    terminal.Restore();
    logFile.reset();
    if (!result) {
      fmt::print(stderr, "Error: {}\n", result.error());
      code = 1;
    } else if (result->notFound) {
      fmt::print(stderr, "Error: command not found: {}\n", opts.command.front());
      code = 1;
    } else {
      // A failing child fails the wrapper, so that `zelk run make && ...`
      // stops where make does.
      code = result->exitCode;
    }
  }
  sigfd.Close();
  // A stop signal that came after the loop (or a thread's failure report)
  // must not end the process once the mask is lifted.
  timespec zero{};
  while (::sigtimedwait(&signals, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return code;
}

}  // namespace zelk::cli
