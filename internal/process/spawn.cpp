#include "internal/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/spawn.h"
#include "internal/base/text.h"

namespace zelk::process {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Moves fd to a number above the standard streams, so that the dup2 file
// actions that put the pipes on 1 and 2 can never overwrite one another,
// even in a process started with its standard streams closed.
Result<Fd> aboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(ErrnoError(errno));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoError(errno)));
  auto r = aboveStdio(Fd(p[0]));
  auto w = aboveStdio(Fd(p[1]));
  if (!r) return Fail(r.error());
  if (!w) return Fail(w.error());
  // Only our end is non-blocking: the child sees an ordinary blocking pipe.
  int flags = ::fcntl(r->get(), F_GETFL);
  if (flags < 0 || ::fcntl(r->get(), F_SETFL, flags | O_NONBLOCK) != 0) return Fail(ErrnoError(errno));
  return std::pair{std::move(*r), std::move(*w)};
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  if (file.empty()) return Fail("exec: no command");
  if (file.find('/') != std::string_view::npos) return std::string(file);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(file);
    if (IsExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) candidate = std::string(cwd) + "/" + candidate;
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail("exec: {}: executable file not found in $PATH", Quote(file));
}

Result<SpawnedChild> SpawnChild(const std::string& command, const std::vector<std::string>& args,
                                const std::string& dir) {
  // posix_spawn reports a failed chdir and a missing executable with the
  // same ENOENT; checking the directory first keeps the two apart.
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail("chdir {}: {}", dir, ErrnoError(errno));
    if (!S_ISDIR(st.st_mode)) return Fail("chdir {}: {}", dir, ErrnoError(ENOTDIR));
  }
  auto path = LookPath(command);
  if (!path) return Fail(path.error());

  auto out = makePipe();
  if (!out) return Fail(out.error());
  auto err = makePipe();
  if (!err) return Fail(err.error());

  SpawnSetup s;
  posix_spawn_file_actions_addopen(s.Actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(s.Actions(), out->second.get(), 1);
  posix_spawn_file_actions_adddup2(s.Actions(), err->second.get(), 2);
  // Descriptors that some other part of the program opened without
  // O_CLOEXEC must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(s.Actions(), 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(s.Actions(), dir.c_str());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), s.Actions(), s.Attr(), argv.data(), environ);
  out->second.Close();
  err->second.Close();
  if (rc != 0) return Fail("exec {}: {}", *path, ErrnoError(rc));

  // glibc 2.36 declares pidfd_open without C linkage; the system call is
  // the same thing.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail("pidfd_open: {}", ErrnoError(e));
  }
  return SpawnedChild{pid, std::move(out->first), std::move(err->first), Fd(pidfd)};
}

}  // namespace zelk::process
