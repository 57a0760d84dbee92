#include "internal/aichannel/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/aichannel/aichannel.h"
#include "internal/process/spawn.h"
#include "internal/base/fd.h"
#include "internal/base/spawn.h"
#include "internal/base/text.h"

extern char** environ;

namespace zelk::aichannel {

namespace {

using Clock = std::chrono::steady_clock;
// How long the output is still read after the tool exited, for what a
// child it left behind still holds open.
constexpr auto kDrainGrace = std::chrono::milliseconds(100);

Result<> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(ErrnoError(errno));
  return {};
}

Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoError(errno)));
  return std::pair{Fd(p[0]), Fd(p[1])};
}

// Blocks SIGPIPE on this thread while the tool's input is written, so a
// tool that stops reading gives EPIPE instead of killing us; a SIGPIPE left
// pending is consumed before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

struct Capture {
  Fd fd;
  std::string* into;
  bool open() const { return fd.valid(); }
};

// Reads what is there; false at the end of the stream (EIO on a terminal
// whose slave side is closed counts as the end).
bool drain(Capture& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
    if (n > 0) {
      size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, c.into->size());
      c.into->append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    c.fd.Close();
    return false;
  }
}

struct Child {
  pid_t pid = -1;  // also its process group
  Fd pidfd;
  std::optional<process::PtyProcess> pty;
  std::optional<process::ExitStatus> status;

  void reap() {
    if (status) return;
    if (pty) {
      if (auto s = pty->Wait()) status = *s;
      return;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    process::ExitStatus s;
    if (WIFEXITED(st)) s.Code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) s.Signal = WTERMSIG(st);
    status = s;
  }
  void killGroup() {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
};

Result<Child> spawnPiped(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int stdinFd, int outFd, int errFd) {
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(s.Actions(), stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(s.Actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(s.Actions(), outFd, 1);
  posix_spawn_file_actions_adddup2(s.Actions(), errFd, 2);
  posix_spawn_file_actions_addclosefrom_np(s.Actions(), 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), s.Actions(), s.Attr(), argv.data(), envp.data());
  if (rc != 0) return Fail("fork/exec {}: {}", path, ErrnoError(rc));
  Child c;
  c.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    c.killGroup();
    c.reap();
    return Fail("pidfd_open: {}", ErrnoError(err));
  }
  c.pidfd = Fd(pidfd);
  return c;
}

}  // namespace

Result<std::string> lookPath(const std::string& file) {
  // A path is checked here, so that a tool named by one is "available"
  // only when it can run.
  if (file.find('/') != std::string::npos && !process::IsExecutableFile(file)) {
    return Fail("exec: {}: not an executable file", Quote(file));
  }
  return process::LookPath(file);
}

std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (overrides.contains(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) {
    std::string entry = k;
    entry.append("=").append(v);
    env.push_back(std::move(entry));
  }
  return env;
}

Result<ToolResult> runTool(const Context& ctx, const ToolRun& run) {
  auto path = lookPath(run.Command);
  if (!path) return Fail(path.error());
  std::vector<std::string> env = mergedEnv(run.Env);

  // The tool's input always comes through a pipe that then ends, never
  // through the terminal: a terminal would echo it into the answer, turn
  // control bytes into signals, cut long lines and never say it ended.
  Fd inRead, inWrite;
  if (run.HasInput) {
    auto p = makePipe();
    if (!p) return Fail(p.error());
    inRead = std::move(p->first);
    inWrite = std::move(p->second);
    if (auto r = setNonBlocking(inWrite.get()); !r) return Fail(r.error());
  }

  ToolResult result;
  std::vector<Capture> captures;
  Child child;
  if (run.OnPTY) {
    Fd devNull;
    if (!run.HasInput) {
      devNull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!devNull) return Fail("open /dev/null: {}", ErrnoError(errno));
    }
    process::PtyConfig pc;
    pc.Command = *path;
    pc.Args = run.Args;
    pc.Env = env;
    // Wide, so that the tool does not wrap its answer at 80 columns.
    pc.Rows = 50;
    pc.Cols = 200;
    pc.StdinFd = run.HasInput ? inRead.get() : devNull.get();
    auto started = process::StartPty(pc);
    if (!started) return Fail(Errorf("failed to start PTY: {}", started.error()));
    child.pid = started->Pid();
    child.pty = std::move(*started);
    Fd master(::fcntl(child.pty->Master(), F_DUPFD_CLOEXEC, 3));
    child.pty->CloseMaster();
    if (!master) return Fail(Errorf("failed to start PTY: {}", ErrnoError(errno)));
    if (auto r = setNonBlocking(master.get()); !r) return Fail(Errorf("failed to start PTY: {}", r.error()));
    captures.push_back(Capture{std::move(master), &result.Stdout});
  } else {
    auto out = makePipe();
    if (!out) return Fail(out.error());
    auto err = makePipe();
    if (!err) return Fail(err.error());
    auto spawned = spawnPiped(*path, [&] {
      std::vector<std::string> a{run.Command};
      a.insert(a.end(), run.Args.begin(), run.Args.end());
      return a;
    }(), env, run.HasInput ? inRead.get() : -1, out->second.get(), err->second.get());
    if (!spawned) return Fail(spawned.error());
    child = std::move(*spawned);
    if (auto r = setNonBlocking(out->first.get()); !r) return Fail(r.error());
    if (auto r = setNonBlocking(err->first.get()); !r) return Fail(r.error());
    captures.push_back(Capture{std::move(out->first), &result.Stdout});
    captures.push_back(Capture{std::move(err->first), &result.Stderr});
  }
  inRead.Close();
  int pidfd = child.pty ? child.pty->PidFd() : child.pidfd.get();

  // The context ending (deadline or cancellation) wakes the loop.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    child.killGroup();
    child.reap();
    return Fail("eventfd: {}", ErrnoError(errno));
  }
  Context::Registration reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  SigpipeGuard sigpipe;
  size_t written = 0;
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    bool anyOpen = false;
    for (auto& c : captures) anyOpen |= c.open();
    if (child.status && (!anyOpen || Clock::now() >= *drainUntil)) break;

    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    if (!child.status) fds.push_back({pidfd, POLLIN, 0});
    for (auto& c : captures)
      if (c.open()) fds.push_back({c.fd.get(), POLLIN, 0});
    if (inWrite) fds.push_back({inWrite.get(), POLLOUT, 0});
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0)) + 1;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      child.killGroup();
      child.reap();
      return Fail("poll: {}", ErrnoError(errno));
    }
    if (ctx.Done()) {
      // Killed as a group: a tool that started helpers leaves none behind.
      child.killGroup();
      child.reap();
      result.Ended = true;
      for (auto& c : captures)
        if (c.open()) drain(c);
      break;
    }
    for (auto& c : captures)
      if (c.open()) drain(c);
    if (inWrite) {
      while (written < run.Input.size()) {
        ssize_t w = ::write(inWrite.get(), run.Input.data() + written, run.Input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        written = run.Input.size();  // the tool stopped reading (EPIPE): the rest is not wanted
      }
      if (written >= run.Input.size()) inWrite.Close();  // the end of input
    }
    if (!child.status) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        child.reap();
        drainUntil = Clock::now() + kDrainGrace;
        inWrite.Close();
      }
    }
  }
  reg.Reset();
  result.Status = child.status.value_or(process::ExitStatus{});
  return result;
}

}  // namespace zelk::aichannel
