#include "internal/daemon/autostart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "internal/daemon/socket.h"

extern char** environ;

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string resolveSocketPath(const std::string& path) { return path.empty() ? DefaultSocketPath() : path; }

Result<std::string> selfExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError(errno));
  if (static_cast<size_t>(n) == buf.size()) return Fail(Error("path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Starts exe detached from us: its own process group, so a Ctrl+C at our
// terminal does not reach it; null standard streams; none of our other
// descriptors; default signal mask and dispositions (a caller that blocks or
// ignores signals must not hand that on to a long-lived daemon).
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is looked up on PATH, a name with a slash is used as is.
  int rc = ::posix_spawnp(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

// Polls until the daemon answers: an attempt at every RetryInterval tick, at
// most MaxRetries attempts, within StartTimeout.
Result<> waitForDaemon(Client& client, const AutoStartConfig& config, const Context& ctx) {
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

Result<> connectStartingDaemon(Client& client, const AutoStartConfig& config, const Context& ctx) {
  auto r = client.Client::Connect();
  if (r) return {};
  if (!Is(r.error(), ErrSocketNotFound)) return r;
  if (auto pid = startDaemonProcess(config); !pid) return Fail(Wrap("failed to start daemon: %w", pid.error()));
  return waitForDaemon(client, config, ctx);
}

}  // namespace

AutoStartConfig DefaultAutoStartConfig() {
  AutoStartConfig config;
  config.SocketPath = DefaultSocketPath();
  return config;
}

AutoStartClient::AutoStartClient(AutoStartConfig config)
    : Client({WithSocketPath(resolveSocketPath(config.SocketPath)), WithTimeout(kDefaultTimeout)}),
      config_(std::move(config)) {
  config_.SocketPath = SocketPath();
}

Result<> AutoStartClient::Connect() { return connectStartingDaemon(*this, config_, Context::Background()); }

std::unique_ptr<AutoStartClient> NewAutoStartClient(AutoStartConfig config) {
  return std::make_unique<AutoStartClient>(std::move(config));
}

Result<std::unique_ptr<Client>> ensureDaemonRunning(const AutoStartConfig& config, const Context& ctx) {
  AutoStartConfig resolved = config;
  resolved.SocketPath = resolveSocketPath(config.SocketPath);
  auto client = NewClient({WithSocketPath(resolved.SocketPath), WithTimeout(Client::kDefaultTimeout)});
  if (auto r = connectStartingDaemon(*client, resolved, ctx); !r) return Fail(r.error());
  return client;
}

Result<std::unique_ptr<Client>> EnsureDaemonRunning(const AutoStartConfig& config) {
  return ensureDaemonRunning(config, Context::Background());
}

Result<> StopDaemon(const std::string& socketPath) {
  auto client = NewClient({WithSocketPath(resolveSocketPath(socketPath))});
  if (auto r = client->Connect(); !r) {
    if (Is(r.error(), ErrSocketNotFound)) return {};
    return r;
  }
  auto result = client->Shutdown();
  (void)client->Close();
  return result;
}

bool IsDaemonRunning(const std::string& socketPath) { return IsRunning(resolveSocketPath(socketPath)); }

Result<std::string> daemonExecutable(const AutoStartConfig& config, const std::string& selfExe) {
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

Result<pid_t> startDaemonProcess(const AutoStartConfig& config, const std::string& selfExe) {
  std::string socketPath = resolveSocketPath(config.SocketPath);
  CleanupZombieDaemons(socketPath);
  auto exe = daemonExecutable(config, selfExe);
  if (!exe) return Fail(exe.error());
  auto pid = spawnDetached(*exe, {"daemon", "start", "--socket", socketPath});
  if (!pid) return Fail(Wrap("failed to start daemon process: %w", pid.error()));
  return pid;
}

}  // namespace zelk::daemon
