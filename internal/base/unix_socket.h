// Listening Unix sockets that only our own user may use: the daemon's socket
// and the wrapper's control socket.
//
// The rules they share: a file at the socket path is taken over only when it
// is a socket of our own user (anything else is refused and left alone); the
// new socket has its mode before it is bound, so that there is no moment in
// which others could connect; and the file is removed only while it is still
// the socket we bound, so that a server that took the path over since keeps
// its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zelk {

// The runtime path of one of our sockets: $XDG_RUNTIME_DIR/NAME.sock when
// XDG_RUNTIME_DIR is set and not empty, else NAME-UID.sock (UID the
// effective user id) in $TMPDIR, or in /tmp when TMPDIR is unset or empty.
std::string RuntimeSocketPath(std::string_view name);

// Set on errors of ListenOwnerOnly that come from giving the socket its mode.
inline constexpr ErrorId ErrSocketMode{"failed to set socket mode"};

// Whether a socket of ours is at the path: false when nothing is there; an
// error when the file there is not a socket ("path exists but is not a
// socket: PATH") or belongs to another user ("socket PATH is owned by user
// id N"), or cannot be examined ("failed to stat socket: ...").
Result<bool> OwnSocketAt(const std::string& path);

// Whether nothing listens at the path: no file, not a socket, or the
// connection refused. Anything else (a full backlog, a path that is not a
// Unix path at all) counts as listening. Connects and closes at once.
bool SocketRefuses(const std::string& path);

// The socket file a server bound, by device and inode.
struct UnixSocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;  // false until the file was bound and examined

  // Whether the file at the path is still the socket we bound.
  bool StillOurs() const;
  // Removes the file when it is still ours; a file that is already gone, or
  // someone else's since, is no error.
  Result<> Remove() const;
};

struct UnixListener {
  Fd fd;  // listening, close-on-exec, blocking
  UnixSocketFile file;
};

// Listens on the path with the socket file in the mode (owner-only by
// default): a stale socket of ours there is removed first, any other file is
// an error (as OwnSocketAt). Errors name the failed step ("listen unix PATH:
// bind: ..."); those of setting the mode are ErrSocketMode.
Result<UnixListener> ListenOwnerOnly(const std::string& path, mode_t mode = 0600);

}  // namespace zelk
