// Configuration of the process manager: limits and periods that apply to
// every managed child unless its own configuration says otherwise.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::process {

struct ManagerConfig {
  // Lifetime limit of a child; zero means none.
  std::chrono::nanoseconds DefaultTimeout{0};
  // Capacity in bytes of each output ring buffer (standard output and error).
  size_t MaxOutputBuffer = 262144;
  // Time between SIGTERM and SIGKILL in a graceful stop.
  std::chrono::nanoseconds GracefulTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds HealthCheckPeriod = std::chrono::seconds(10);
};

}  // namespace zelk::process
