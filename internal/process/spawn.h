// Spawning one child for the process manager: search-path lookup, pipes for
// its two output streams, a new process group and a pidfd to observe its
// exit. Kept apart from the event loop so that it stays free of Asio.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zelk::process {

struct SpawnedChild {
  pid_t pid = -1;  // also the id of its process group
  Fd stdoutRead;   // non-blocking read ends of the child's output pipes
  Fd stderrRead;
  Fd pidfd;  // readable once the child has exited
};

// A regular file that this process may execute.
bool IsExecutableFile(const std::string& path);

// The file a command names: itself when it contains a slash, else the first
// executable regular file of that name in $PATH (made absolute, so that the
// child's working directory cannot change its meaning).
Result<std::string> LookPath(std::string_view file);

// Starts command with args in dir (the current directory when empty), with
// the environment of this process, standard input on /dev/null, its outputs
// on pipes, every other descriptor closed, all signals at their defaults and
// none blocked, as the leader of a new process group. On failure nothing is
// left running and no descriptor stays open.
Result<SpawnedChild> SpawnChild(const std::string& command, const std::vector<std::string>& args,
                                const std::string& dir);

}  // namespace zelk::process
