/*
 * Claims a Unix socket path for a starting daemon and connects clients to whatever serves it.
 * Listen works through the old PID file, the stale socket, the directory, the bind and the new PID
 * file, in that order. Every connection goes through dial: answers uses it as a bare liveness
 * probe, while Connect adds a check of the peer's user. IsDaemonProcess judges a process from its
 * /proc entries, and both checkPidFile and CleanupZombieDaemons ask it before they send SIGKILL.
 * Listen fills file_, which Close later uses to recognise its own socket.
 */
#include "internal/daemon/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/unix_socket.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the memset supplies: with a 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Connects within the timeout. Returns the connected socket or the errno of
// the failure (ETIMEDOUT when the time ran out).
Result<Fd> dial(const std::string& path, std::chrono::milliseconds timeout, int& err) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    err = ENAMETOOLONG;
    return Fail(Errorf("socket path too long: {}", path));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Non-blocking, so that connect cannot outlast the timeout. Each retry starts with a fresh
    // socket; the previous one is closed when its Fd leaves scope.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      err = errno;
      return Fail(ErrnoError(err));
    }
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLOUT, 0};
      // A deadline already passed is clamped to 0, because poll takes a negative timeout as "wait
      // forever".
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n <= 0) {
        err = ETIMEDOUT;
        return Fail(ErrnoError(err));
      }
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        err = soErr;
        return Fail(ErrnoError(err));
      }
      rc = 0;
    } else if (rc != 0 && errno == EAGAIN) {
      // The listener's backlog is full: the daemon is alive but busy.
      if (std::chrono::steady_clock::now() >= deadline) {
        err = ETIMEDOUT;
        return Fail(ErrnoError(err));
      }
      // A short pause keeps the retries from spinning: a 100 ms probe makes about 20 attempts at
      // most.
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (rc != 0) {
      err = errno;
      return Fail(ErrnoError(err));
    }
    // The caller gets an ordinary blocking socket; non-blocking mode served only the timed
    // connect.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    err = 0;
    return fd;
  }
}

// A probe: true when something accepts a connection on the path in time.
bool answers(const std::string& path, std::chrono::milliseconds timeout) {
  int err = 0;
  return dial(path, timeout, err).has_value();
}

std::string readCmdline(pid_t pid) {
  // The text keeps its zero bytes, which separate the arguments. It is empty when the process has
  // gone or has no command line.
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The owner of a process, from its /proc entry.
bool ownedByUs(pid_t pid) {
  struct stat st{};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

Result<> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno));
  return {};
}

// Removes a file only when our own user owns it.
void removeOwned(const std::string& path) {
  // lstat looks at a symbolic link itself rather than its target, matching unlink, which removes
  // the link.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

// mkdir -p: creates the missing directories with the mode; existing ones are
// left as they are.
Result<> mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  // A bare file name such as "s.sock" has an empty parent path, so there is nothing to create.
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("{}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = mkdirAll(dir.parent_path(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errorf("mkdir {}: {}", dir.string(), ErrnoError(errno)));
  return {};
}

}  // namespace

std::string DefaultSocketPath() { return RuntimeSocketPath("korvane-mcp"); }

std::string SocketPathOrDefault(const std::string& path) { return path.empty() ? DefaultSocketPath() : path; }

SocketManager::SocketManager(SocketConfig config) : config_(std::move(config)) {
  config_.Path = SocketPathOrDefault(config_.Path);
  if (config_.Mode == 0) config_.Mode = 0600;
  // Derived only after the default path is filled in, so the two files sit side by side:
  // /tmp/s.sock gets /tmp/s.sock.pid.
  pidFile_ = config_.Path + ".pid";
}

bool IsTrustedExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         (st.st_uid == ::geteuid() || st.st_uid == 0);
}

namespace {

// The file behind a path, as device and inode.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  // stat follows links, so two names for one file compare equal, and a /proc/PID/exe link leads to
  // the running program's file.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether the process runs this very executable, or the "-daemon" sibling
// that the auto-start would choose instead. Compared by the file behind
// /proc/PID/exe, so a name on the command line proves nothing.
bool runsOurExecutable(pid_t pid) {
  auto theirs = fileIdentity(fmt::format("/proc/{}/exe", pid));
  // Without this return, two failed lookups would compare equal further down and an unreadable
  // process would pass as ours.
  if (!theirs) return false;
  if (theirs == fileIdentity("/proc/self/exe")) return true;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::string sibling = self.string() + "-daemon";
  return IsTrustedExecutable(sibling) && theirs == fileIdentity(sibling);
}

// The arguments of /proc/PID/cmdline, without the program name.
std::vector<std::string> processArgs(pid_t pid) {
  std::string cmdline = readCmdline(pid);
  std::vector<std::string> args;
  // "prog", "daemon" and "start", each ended by a zero byte, give three arguments; the last zero
  // byte adds no empty one. The program name is dropped afterwards.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

bool IsDaemonProcess(pid_t pid, const std::string& socketPath) {
  if (!ownedByUs(pid) || !runsOurExecutable(pid)) return false;
  // "daemon start", with the global --socket option before or after it; no
  // option means the default path.
  std::vector<std::string> args = processArgs(pid);
  std::optional<std::string> socket;
  std::vector<std::string_view> words;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A final --socket without a value falls through to the words, so "daemon start --socket" has
    // three words and is not recognised. When the option is repeated, the last one counts.
    if (a == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (a.starts_with("--socket=")) {
      socket = std::string(a.substr(9));
    } else {
      words.push_back(a);
    }
  }
  // Exactly these two words in this order: an extra argument or an unknown option also lands in
  // words and rules the process out.
  if (words.size() != 2 || words[0] != "daemon" || words[1] != "start") return false;
  // The paths are compared as text, so s.sock does not match s.sock2, and a relative spelling does
  // not match the absolute one.
  return socket.value_or(DefaultSocketPath()) == socketPath;
}

Result<> SocketManager::checkPidFile() {
  // O_NOFOLLOW makes a symbolic link at this path an error. The owner is then checked on the open
  // descriptor, so the file checked is the file read.
  int fd = ::open(pidFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Wrap("failed to read PID file: %w", ErrnoError(errno)));
  }
  Fd file(fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return Fail(Wrap("failed to read PID file: %w", ErrnoError(errno)));
  if (st.st_uid != ::geteuid()) {
    // Somebody else's file at our path: neither trusted nor ours to delete.
    return Fail(Errorf("failed to read PID file: {} is owned by user id {}", pidFile_, st.st_uid));
  }
  std::string content(64, '\0');
  ssize_t n = ::read(file.get(), content.data(), content.size());
  if (n < 0) return Fail(Wrap("failed to read PID file: %w", ErrnoError(errno)));
  content.resize(static_cast<size_t>(n));
  file.Close();

  long long pid = 0;
  // The whole content must be one positive number. "123" followed by a newline, or a number too
  // large for the type, counts as garbage, and the file is simply removed below.
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), pid);
  bool parsed = ec == std::errc() && end == content.data() + content.size() && pid > 0;
  // A PID file can outlive its daemon long enough for the number to be
  // reused, even by this very process: never kill ourselves as the old one.
  bool self = parsed && pid == ::getpid();
  // Signal 0 sends nothing and only tests that the process exists. When the number is our own,
  // these checks are skipped and only the socket probe decides.
  if (parsed && (self || (::kill(static_cast<pid_t>(pid), 0) == 0 && ownedByUs(static_cast<pid_t>(pid)) &&
                          IsDaemonProcess(static_cast<pid_t>(pid), config_.Path)))) {
    if (answers(config_.Path, 500ms)) return Fail(Error(ErrDaemonRunning));
    // The pause gives the killed process time to disappear, so that the socket check that follows
    // in Listen finds nobody answering.
    if (!self && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) std::this_thread::sleep_for(100ms);
  }
  ::unlink(pidFile_.c_str());
  return {};
}

Result<> SocketManager::cleanupStaleSocket() {
  auto own = OwnSocketAt(config_.Path);
  if (!own) return Fail(own.error());
  if (!*own) return {};
  // Probe before removing: unlinking a live daemon's socket would leave it running but
  // unreachable. This also catches a running daemon whose PID file is missing.
  if (answers(config_.Path, 100ms)) return Fail(Error(ErrDaemonRunning));
  if (auto r = removeIfExists(config_.Path); !r) return Fail(Wrap("failed to remove stale socket: %w", r.error()));
  return {};
}

Result<Fd> SocketManager::Listen() {
  // The PID file comes first because this step may kill a hung daemon, whose socket the next step
  // can then treat as stale.
  if (auto r = checkPidFile(); !r) return Fail(r.error());
  if (auto r = cleanupStaleSocket(); !r) return Fail(Wrap("failed to cleanup stale socket: %w", r.error()));

  if (auto r = mkdirAll(std::filesystem::path(config_.Path).parent_path(), 0755); !r) {
    return Fail(Wrap("failed to create socket directory: %w", r.error()));
  }
  auto listener = ListenOwnerOnly(config_.Path, config_.Mode);
  if (!listener) {
    if (Is(listener.error(), ErrSocketMode)) return Fail(Wrap("failed to set socket permissions: %w", listener.error()));
    return Fail(Wrap("failed to create socket: %w", listener.error()));
  }
  Fd fd = std::move(listener->fd);
  file_ = listener->file;

  // Written without a newline, since checkPidFile accepts digits only.
  std::string pid = std::to_string(::getpid());
  int pfd = ::open(pidFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = pfd >= 0 && ::write(pfd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  // Taken before close and unlink, either of which may overwrite errno.
  Error err = ErrnoError(errno);
  if (pfd >= 0) ::close(pfd);
  if (!ok) {
    // Undo the bind, so that a failed start leaves no socket file that nobody serves.
    fd.Close();
    ::unlink(config_.Path.c_str());
    return Fail(Wrap("failed to write PID file: %w", err));
  }
  return fd;
}

Result<> SocketManager::Close() {
  // Errors are collected rather than returned at once, so a socket that cannot be removed does not
  // keep the PID file from being removed.
  std::vector<Error> errs;
  // Remove the socket only while it is still ours: a daemon that started on
  // the same path after us must keep its socket.
  auto removed = file_.known ? file_.Remove() : removeIfExists(config_.Path);
  if (!removed) errs.push_back(Wrap("remove socket: %w", removed.error()));
  if (auto r = removeIfExists(pidFile_); !r) errs.push_back(Wrap("remove PID file: %w", r.error()));
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

Result<Fd> Connect(const std::string& path, std::chrono::milliseconds timeout) {
  std::string target = SocketPathOrDefault(path);
  int err = 0;
  auto fd = dial(target, timeout, err);
  if (!fd) {
    // ENOENT means no socket file, ECONNREFUSED a file with no listener behind it; both tell the
    // caller that no daemon is there. A timeout or an overlong path stays a separate failure.
    if (err == ENOENT || err == ECONNREFUSED) return Fail(Error(ErrSocketNotFound));
    return Fail(Wrap("failed to connect: %w", fd.error()));
  }
  // The peer's user is checked before the descriptor is handed out, so no command reaches another
  // user's server.
  auto uid = PeerUid(fd->get());
  if (!uid) return Fail(Wrap("failed to connect: %w", uid.error()));
  if (*uid != ::geteuid()) {
    return Fail(Errorf("failed to connect: the daemon on {} runs as user id {}, not as this user ({})", target, *uid,
                       ::geteuid()));
  }
  return fd;
}

Result<Fd> Connect(const std::string& path) { return Connect(path, 5s); }

bool IsRunning(const std::string& path) { return Connect(path, 100ms).has_value(); }

int CleanupZombieDaemons(const std::string& socketPath) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  // Process ids are gathered first and judged after the directory is closed, since each probe
  // below may take up to 200 ms.
  std::vector<pid_t> candidates;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers throughout are processes; entries such as "self" are skipped,
    // and so is this process.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == ::getpid()) continue;
    candidates.push_back(pid);
  }
  ::closedir(dir);
  int killed = 0;
  for (pid_t pid : candidates) {
    if (!IsDaemonProcess(pid, socketPath)) continue;
    // The probe asks about the path, not the process: while any daemon answers there, every
    // candidate is spared.
    if (answers(socketPath, 200ms)) continue;
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  // The files are removed only after a kill; otherwise they may belong to a daemon that is still
  // serving the path.
  if (killed > 0) {
    std::this_thread::sleep_for(100ms);
    removeOwned(socketPath);
    removeOwned(socketPath + ".pid");
  }
  return killed;
}

}  // namespace zelk::daemon
