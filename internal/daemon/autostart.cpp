#include "internal/daemon/autostart.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/spawn.h"
#include "internal/daemon/socket.h"

extern char** environ;

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<std::string> selfExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError(errno));
  if (static_cast<size_t>(n) == buf.size()) return Fail(Error("path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Reaps the daemons this process starts while it lives, so that none of
// them stays a zombie once it ends (a zombie still answers kill(pid, 0), so
// the next start's clean-up would take it for a daemon). One thread for all
// of them, waiting on their pidfds; it starts with the first child and is
// stopped and joined when the process exits.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Add(pid_t pid) {
    // glibc 2.36 declares pidfd_open without C linkage; the system call is
    // the same thing.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      Logf("Cannot watch the daemon process {} to reap it: {}", pid, ErrnoError(errno));
      return;
    }
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_) {
        Logf("Cannot start the daemon reaper: {}", ErrnoError(errno));
        return;
      }
      try {
        thread_ = std::thread([this] {
          // Started by whichever thread starts the first daemon, perhaps one
          // that has not blocked the stop signals that another thread waits
          // for: this one must never take them.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          loop();
        });
      } catch (const std::system_error& e) {
        Logf("Cannot start the daemon reaper: {}", e.what());
        return;
      }
    }
    children_.emplace_back(pid, std::move(pidfd));
    wakeLocked();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      wakeLocked();
    }
    thread_.join();
  }

 private:
  Reaper() = default;

  void wakeLocked() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& [pid, pidfd] : children_) fds.push_back({pidfd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: poll again
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
      std::lock_guard lock(mu_);
      std::erase_if(children_, [&](const std::pair<pid_t, Fd>& child) {
        bool ended = std::any_of(fds.begin() + 1, fds.end(),
                                 [&](const pollfd& p) { return p.fd == child.second.get() && p.revents != 0; });
        if (!ended) return false;
        int status = 0;
        while (::waitpid(child.first, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<std::pair<pid_t, Fd>> children_;  // with their pidfds
  Fd wake_;                                     // eventfd: the set changed, or stop
  bool stopping_ = false;
  std::thread thread_;
};

// Starts exe detached from us: its own process group, so a Ctrl+C at our
// terminal does not reach it; null standard streams; none of our other
// descriptors; default signal mask and dispositions (a caller that blocks or
// ignores signals must not hand that on to a long-lived daemon).
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(s.Actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(s.Actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(s.Actions(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(s.Actions(), 3);

  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is looked up on PATH, a name with a slash is used as is.
  int rc = ::posix_spawnp(&pid, exe.c_str(), s.Actions(), s.Attr(), argv.data(), environ);
  if (rc != 0) return Fail(ErrnoError(rc));
  Reaper::Get().Add(pid);
  return pid;
}

Result<> connectStartingDaemon(Client& client, const AutoStartConfig& config, const Context& ctx) {
  auto r = client.Client::Connect();
  if (r) return {};
  if (!Is(r.error(), ErrSocketNotFound)) return r;
  if (auto pid = StartDaemonProcess(config); !pid) return Fail(Wrap("failed to start daemon: %w", pid.error()));
  return WaitForDaemon(client, config, ctx);
}

}  // namespace

AutoStartConfig DefaultAutoStartConfig() {
  AutoStartConfig config;
  config.SocketPath = DefaultSocketPath();
  return config;
}

AutoStartClient::AutoStartClient(AutoStartConfig config)
    : Client({WithSocketPath(SocketPathOrDefault(config.SocketPath)), WithTimeout(kDefaultTimeout)}),
      config_(std::move(config)) {
  config_.SocketPath = SocketPath();
}

Result<> AutoStartClient::Connect() { return connectStartingDaemon(*this, config_, Context::Background()); }

std::unique_ptr<AutoStartClient> NewAutoStartClient(AutoStartConfig config) {
  return std::make_unique<AutoStartClient>(std::move(config));
}

Result<std::unique_ptr<Client>> EnsureDaemonRunningContext(const AutoStartConfig& config, const Context& ctx) {
  AutoStartConfig resolved = config;
  resolved.SocketPath = SocketPathOrDefault(config.SocketPath);
  auto client = NewClient({WithSocketPath(resolved.SocketPath), WithTimeout(Client::kDefaultTimeout)});
  if (auto r = connectStartingDaemon(*client, resolved, ctx); !r) return Fail(r.error());
  return client;
}

Result<std::unique_ptr<Client>> EnsureDaemonRunning(const AutoStartConfig& config) {
  return EnsureDaemonRunningContext(config, Context::Background());
}

Result<> WaitForDaemon(Client& client, const AutoStartConfig& config, const Context& ctx) {
  auto interval = config.RetryInterval > Clock::duration::zero() ? config.RetryInterval : Clock::duration(100ms);
  auto start = Clock::now();
  auto deadline = start + config.StartTimeout;
  auto tick = start;
  for (int attempt = 0; attempt < config.MaxRetries; ++attempt) {
    tick += interval;
    // A ticker drops the ticks that a slow attempt missed.
    if (auto now = Clock::now(); tick < now) tick = now;
    if (deadline < tick) {
      if (ctx.WaitUntil(deadline)) return Fail(*ctx.Err());
      return Fail(Error("timeout waiting for daemon to start"));
    }
    if (ctx.WaitUntil(tick)) return Fail(*ctx.Err());
    auto r = client.Client::Connect();
    if (r) return {};
    if (!Is(r.error(), ErrSocketNotFound)) return r;
  }
  return Fail(Error("max retries exceeded waiting for daemon"));
}

Result<> StopDaemon(const std::string& socketPath) {
  auto client = NewClient({WithSocketPath(SocketPathOrDefault(socketPath))});
  if (auto r = client->Connect(); !r) {
    if (Is(r.error(), ErrSocketNotFound)) return {};
    return r;
  }
  auto result = client->Shutdown();
  (void)client->Close();
  return result;
}

bool IsDaemonRunning(const std::string& socketPath) { return IsRunning(SocketPathOrDefault(socketPath)); }

Result<std::string> DaemonExecutable(const AutoStartConfig& config, const std::string& selfExe) {
  if (!config.DaemonPath.empty()) return config.DaemonPath;
  std::string exe = selfExe;
  if (exe.empty()) {
    auto self = selfExecutable();
    if (!self) return Fail(Wrap("failed to get executable path: %w", self.error()));
    exe = std::move(*self);
  }
  std::string sibling = exe + "-daemon";
  if (IsTrustedExecutable(sibling)) return sibling;
  return exe;
}

Result<pid_t> StartDaemonProcess(const AutoStartConfig& config, const std::string& selfExe) {
  std::string socketPath = SocketPathOrDefault(config.SocketPath);
  CleanupZombieDaemons(socketPath);
  auto exe = DaemonExecutable(config, selfExe);
  if (!exe) return Fail(exe.error());
  auto pid = spawnDetached(*exe, {"daemon", "start", "--socket", socketPath});
  if (!pid) return Fail(Wrap("failed to start daemon process: %w", pid.error()));
  return pid;
}

}  // namespace zelk::daemon
