// Configuration of the process manager: limits and periods that apply to
// every managed child unless its own configuration says otherwise. Both the
// daemon and the in-process server use the defaults below.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::process {

struct ManagerConfig {
  // Lifetime limit of a child; zero means none.
  std::chrono::nanoseconds DefaultTimeout{0};
  // Capacity in bytes of each output ring buffer (standard output and error).
  size_t MaxOutputBuffer = 262144;
  // Time between SIGTERM and SIGKILL in a graceful stop; zero means 5 s.
  // (There is no periodic health check: a child's end is observed through
  // its pidfd the moment it happens, and the final state is stored before
  // its done signal fires, so a poll could never find anything to mend.)
  std::chrono::nanoseconds GracefulTimeout = std::chrono::seconds(5);
};

}  // namespace zelk::process
