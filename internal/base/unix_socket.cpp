/*
 * Sets up, probes and removes Unix socket files. ListenOwnerOnly clears the path on the verdict of
 * OwnSocketAt, then works in a fixed order: mode, bind, chmod, record of device and inode, listen.
 * That record lets UnixSocketFile tell its own file from a later one at the same path. An own
 * socket is unlinked without a probe for a live server; SocketRefuses answers that question
 * separately.
 */
#include "internal/base/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace zelk {

std::string RuntimeSocketPath(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    return (std::filesystem::path(runtime) / fmt::format("{}.sock", name)).lexically_normal().string();
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (dir / fmt::format("{}-{}.sock", name, ::geteuid())).lexically_normal().string();
}

Result<bool> OwnSocketAt(const std::string& path) {
  struct stat st{};
  // lstat looks at the path itself, so a symlink is refused as a non-socket even when it points to
  // a socket of ours.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Wrap("failed to stat socket: %w", ErrnoError(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail("path exists but is not a socket: {}", path);
  if (st.st_uid != ::geteuid()) return Fail("socket {} is owned by user id {}", path, st.st_uid);
  return true;
}

bool SocketRefuses(const std::string& path) {
  if (!path.starts_with('/')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr supplies the terminating zero, so the path must leave one byte free: with
  // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // The socket is non-blocking, so a full backlog fails at once with EAGAIN, which the list below
  // leaves out.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
  return errno == ECONNREFUSED || errno == ENOENT || errno == ENOTSOCK || errno == ENOTDIR;
}

bool UnixSocketFile::StillOurs() const {
  struct stat st{};
  return known && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

Result<> UnixSocketFile::Remove() const {
  if (!StillOurs()) return {};
  // ENOENT means the file vanished between the check and the unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno));
  return {};
}

Result<UnixListener> ListenOwnerOnly(const std::string& path, mode_t mode) {
  auto own = OwnSocketAt(path);
  if (!own) return Fail(own.error());
  if (*own && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("failed to remove stale socket: %w", ErrnoError(errno)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  // The errno error stays the cause, for Is(err, ErrAddressInUse) and the like.
  auto fail = [&](std::string_view op, int err) {
    Error cause = ErrnoError(err);
    return Fail(Error::WithCause(fmt::format("listen unix {}: {}: {}", path, op, cause.Message()), {cause}));
  };
  UnixListener l;
  l.fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd) return fail("socket", errno);
  // The file takes the socket's mode at bind time: restrict it first, and
  // listen only once the file's mode is certain.
  if (::fchmod(l.fd.get(), mode) != 0) {
    return Fail(Error(ErrSocketMode, fmt::format("listen unix {}: fchmod: {}", path, ErrnoError(errno))));
  }
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  auto undo = [&] {
    l.fd.Close();
    ::unlink(path.c_str());
  };
  // bind applies the umask to the socket's mode: 0660 under umask 022 gives a 0640 file. chmod
  // sets the exact mode while connections are still refused, as listen has not run.
  if (::chmod(path.c_str(), mode) != 0) {
    // Saved first, because the close and unlink in undo may overwrite errno.
    int err = errno;
    undo();
    return Fail(Error(ErrSocketMode, fmt::format("listen unix {}: chmod: {}", path, ErrnoError(err))));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    l.file = UnixSocketFile{path, st.st_dev, st.st_ino, true};
  } else {
    // known stays false, so Remove will leave this file alone.
    l.file.path = path;
  }
  if (::listen(l.fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    undo();
    return fail("listen", err);
  }
  return l;
}

}  // namespace zelk
