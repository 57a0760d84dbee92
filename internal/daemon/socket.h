// The daemon's Unix socket and PID file: where they live, opening them with
// the clean-up of stale sockets and dead or hung daemons, and the client-side
// probes (Connect, IsRunning).
//
// Only our own user is trusted: the socket is created with mode 0600, a
// socket, PID file or process owned by another user is never used, removed
// or signalled, and a client refuses a socket served by another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/unix_socket.h"

namespace zelk::daemon {

inline constexpr ErrorId ErrDaemonRunning{"daemon already running"};
inline constexpr ErrorId ErrSocketNotFound{"socket not found"};

struct SocketConfig {
  std::string Path;  // empty means DefaultSocketPath()
  mode_t Mode = 0;   // 0 means 0600
};

// $XDG_RUNTIME_DIR/korvane-mcp.sock, else korvane-mcp-UID.sock under
// $TMPDIR (or /tmp): RuntimeSocketPath("korvane-mcp").
std::string DefaultSocketPath();
// The socket path a user gave, or DefaultSocketPath() when none.
std::string SocketPathOrDefault(const std::string& path);

class SocketManager {
 public:
  explicit SocketManager(SocketConfig config);

  // Clears a dead daemon's PID file and socket, refuses a live one
  // (ErrDaemonRunning), then listens and writes our PID file. The caller
  // owns the returned listening socket.
  Result<Fd> Listen();
  // Removes the socket file (when it is still the one we created) and the
  // PID file; files that are already gone are no error.
  Result<> Close();
  const std::string& Path() const { return config_.Path; }
  const std::string& PidFilePath() const { return pidFile_; }

 private:
  Result<> checkPidFile();
  Result<> cleanupStaleSocket();

  SocketConfig config_;
  std::string pidFile_;
  UnixSocketFile file_;  // the socket we bound
};

inline SocketManager NewSocketManager(SocketConfig config) { return SocketManager(std::move(config)); }

// Dials the daemon's socket (empty path: the default). A missing socket or
// a refused connection is ErrSocketNotFound; a socket served by another user
// is refused; any other failure is "failed to connect: ...".
Result<Fd> Connect(const std::string& path);
Result<Fd> Connect(const std::string& path, std::chrono::milliseconds timeout);

// True when a daemon of our own user accepts a connection on the path within
// 100 ms; the probe connection is closed at once.
bool IsRunning(const std::string& path);

// Kills daemons of this program that name the socket path on their command
// line but do not answer on it; returns how many were killed.
int CleanupZombieDaemons(const std::string& socketPath);


// Whether the process is a daemon of ours for this socket: it belongs to our
// user, runs this executable (or its trusted "-daemon" sibling, see
// IsTrustedExecutable) and was started as "daemon start" with this socket
// path (no --socket option counts as the default path). Only such a process
// is ever signalled by the start-up and zombie clean-ups.
bool IsDaemonProcess(pid_t pid, const std::string& socketPath);

// A file we may run as our daemon: a regular, executable file owned by us or
// by root, so nobody else can have planted or changed it.
bool IsTrustedExecutable(const std::string& path);

}  // namespace zelk::daemon
