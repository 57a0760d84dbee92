/*
 * Starts a command on a new terminal by fork and exec, then tracks it until it is reaped. StartPty
 * prepares arguments, environment and descriptors, forks, and blocks on a close-on-exec pipe: end
 * of file means the exec worked, an errno means it did not. The PtyProcess it returns owns the
 * master, the pidfd and the duty to reap. Wait, TryWait and reset share pid_ and status_, which
 * tell whether a child was started and already reaped.
 */
#include "internal/process/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/text.h"
#include "internal/process/spawn.h"

extern char** environ;

namespace zelk::process {

namespace {

// Exit 7 gives Code 7 and Signal 0; death by SIGTERM sets Signal and leaves Code at -1, so
// Success() is false.
ExitStatus fromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.Signal = WTERMSIG(status);
  }
  return s;
}

// Only async-signal-safe calls between fork and exec: the parent may have
// other threads holding locks.
[[noreturn]] void childAfterFork(int slave, int stdinFd, int errWrite, const char* path, char* const argv[],
                                 char* const envp[], const char* dir) {
  // Sends the raw errno to StartPty, which is blocked reading the pipe. _exit skips the exit
  // handlers and stdio flushing inherited from the parent.
  auto fail = [errWrite](int err) {
    while (::write(errWrite, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // Must precede TIOCSCTTY, since only a session leader can take a controlling terminal. It also
  // makes the group id equal the pid, which the kill(-pid_) calls rely on.
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  int in = stdinFd >= 0 ? stdinFd : slave;
  if (::dup2(in, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) fail(errno);
  if (slave > 2) ::close(slave);
  if (stdinFd > 2) ::close(stdinFd);
  // Every other descriptor closes on exec; errWrite already does, so a
  // successful exec closes the parent's error pipe.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != errWrite) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals would stay ignored across exec. Handlers are reset before the mask is cleared,
  // so a signal held back until then cannot run the parent's handler here.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::Text() const {
  if (Signal != 0) {
    std::string name = ::strsignal(Signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(Code);
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept { *this = std::move(other); }

// Ends and reaps this object's own child before taking over the other's. The source is left with
// pid_ -1, so its destructor cannot kill the child that moved.
PtyProcess& PtyProcess::operator=(PtyProcess&& other) noexcept {
  if (this != &other) {
    reset();
    master_ = std::move(other.master_);
    pidfd_ = std::move(other.pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

PtyProcess::~PtyProcess() { reset(); }

void PtyProcess::reset() {
  // A set status_ means the child was reaped and its number may have been reused, so nothing is
  // killed.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  status_.reset();
  master_.Close();
  pidfd_.Close();
}

Result<> PtyProcess::Signal(int sig) const {
  if (pid_ <= 0) return Fail("process not started");
  // The group outlives its leader only while members remain; a group that
  // is gone is not an error for a caller that wants it ended.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return Fail(ErrnoError(errno));
  return {};
}

Result<ExitStatus> PtyProcess::Wait() {
  // A reaped child cannot be waited for twice, so later calls answer from the status stored here
  // or by TryWait.
  if (status_) return *status_;
  if (pid_ <= 0) return Fail("process not started");
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return Fail(ErrnoError(errno));
  }
  status_ = fromWaitStatus(st);
  return *status_;
}

Result<std::optional<ExitStatus>> PtyProcess::TryWait() {
  if (status_) return status_;
  if (pid_ <= 0) return Fail("process not started");
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return Fail(ErrnoError(errno));
  // Still running: a successful Result holding an empty optional, distinct from a failed call.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = fromWaitStatus(st);
  return status_;
}

Result<> PtyProcess::Resize(unsigned short rows, unsigned short cols) const {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError(errno));
  return {};
}

Result<PtyProcess> StartPty(const PtyConfig& config) {
  auto path = LookPath(config.Command);
  if (!path) return Fail(path.error());

  // Everything the child needs is built before fork.
  std::vector<std::string> argStore;
  argStore.push_back(config.Command);
  argStore.insert(argStore.end(), config.Args.begin(), config.Args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete, because growing the vector could move the
  // strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = config.Env;
  std::vector<char*> envp;
  if (envStore.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  } else {
    for (auto& e : envStore) envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  winsize ws{};
  ws.ws_row = config.Rows;
  ws.ws_col = config.Cols;
  int masterRaw = -1, slaveRaw = -1;
  if (::openpty(&masterRaw, &slaveRaw, nullptr, nullptr, &ws) != 0) return Fail("openpty: {}", ErrnoError(errno));
  Fd master(masterRaw), slave(slaveRaw);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoError(errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork: {}", ErrnoError(errno));
  if (pid == 0) {
    childAfterFork(slave.get(), config.StdinFd, errWrite.get(), path->c_str(), argv.data(), envp.data(),
                   config.Dir.empty() ? nullptr : config.Dir.c_str());
  }
  // While the parent held this write end, the read below would never see end of file after a
  // successful exec. The slave is closed so that the master can report when the child's side is
  // gone.
  errWrite.Close();
  slave.Close();

  PtyProcess proc;
  proc.pid_ = pid;
  proc.master_ = std::move(master);
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    (void)proc.Wait();  // reaps the child that could not exec; execErr says why
    proc.pid_ = -1;
    return Fail("fork/exec {}: {}", *path, ErrnoError(execErr));
  }
  // The child has not been reaped yet, so pid still names it even if it has already exited.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Fail("pidfd_open: {}", ErrnoError(errno));  // proc's destructor kills and reaps
  proc.pidfd_ = Fd(pidfd);
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return proc;
}

}  // namespace zelk::process
