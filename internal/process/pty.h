// Starting a command on a new pseudo-terminal, for the `zelk run` wrapper and
// the AI channel's terminal mode. The child leads a new session with the
// slave as its controlling terminal, so the whole session can be signalled
// as one group; the window size is set when the pair is created, before the
// child runs, so the child never sees a zero-sized terminal. It forks rather
// than using posix_spawn (as SpawnChild does): the child must start a session
// and then take the slave as its controlling terminal, which posix_spawn's
// file actions cannot order. The command is found as SpawnChild finds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zelk::process {

struct PtyConfig {
  // The program: a path, or a name searched in $PATH.
  std::string Command;
  // The arguments after the program's name.
  std::vector<std::string> Args;
  // The complete environment as NAME=VALUE entries; empty means this
  // process's environment.
  std::vector<std::string> Env;
  // The working directory; empty means the current one.
  std::string Dir;
  unsigned short Rows = 24;
  unsigned short Cols = 80;
  // When valid, the child's standard input (a pipe, /dev/null) instead of
  // the terminal; the descriptor is duplicated, the caller keeps its own.
  int StdinFd = -1;
};

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
  int Code = -1;    // exit status, or -1 when killed by a signal
  int Signal = 0;   // the killing signal, or 0
  bool Success() const { return Code == 0; }
  // "exit status N" or "signal: killed", as the AI channel reports failures.
  std::string Text() const;
};

// The owner of a child started on a pseudo-terminal: its master side, its
// process id (also its session and group id) and a pidfd that becomes
// readable when it exits. The destructor kills the child's group with
// SIGKILL and reaps it when it was not waited for.
class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(PtyProcess&& other) noexcept;
  PtyProcess& operator=(PtyProcess&& other) noexcept;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess();

  // The master side: read the child's output, write its typed input.
  int Master() const { return master_.get(); }
  Fd& MasterFd() { return master_; }
  pid_t Pid() const { return pid_; }
  // Readable once the child has exited (poll it beside Master()).
  int PidFd() const { return pidfd_.get(); }

  // Sends sig to the child's whole process group.
  Result<> Signal(int sig) const;
  // Blocks until the child exits and reaps it. Idempotent.
  Result<ExitStatus> Wait();
  // Reaps the child when it has exited; nothing when it still runs.
  Result<std::optional<ExitStatus>> TryWait();
  // Sets the window size (the child receives SIGWINCH).
  Result<> Resize(unsigned short rows, unsigned short cols) const;
  // Closes the master side.
  void CloseMaster() { master_.Close(); }

 private:
  friend Result<PtyProcess> StartPty(const PtyConfig& config);
  void reset();
  Fd master_;
  Fd pidfd_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts config.Command on a new pseudo-terminal. On failure nothing is left
// running and no descriptor stays open; an executable that cannot be run is
// reported here (not as an exit status).
Result<PtyProcess> StartPty(const PtyConfig& config);

}  // namespace zelk::process
