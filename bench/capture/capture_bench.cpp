// A child writes BYTES to standard output; the process manager captures it.
// The same child writing into `cat > /dev/null` is the reference. Rounds
// alternate between the two; medians are compared. Also reports how much
// the resident memory of this (the capturing) process grew at its peak
// during one capture.
//
// usage: capture_bench WRITER BYTES ROUNDS
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/process/manager.h"

using namespace zelk;
using namespace zelk::process;
using Clock = std::chrono::steady_clock;

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs cfg to its end; returns the seconds from start to the end of capture.
double timed(ProcessManager& pm, ProcessConfig cfg, bool expectCapture, int64_t bytes) {
  auto t0 = Clock::now();
  auto p = pm.StartCommand(Context::Background(), cfg);
  if (!p) {
    fmt::print(stderr, "start: {}\n", p.error().Message());
    std::exit(1);
  }
  (*p)->Done().Wait();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  auto out = (*p)->Stdout();
  size_t want = expectCapture ? static_cast<size_t>(std::min<int64_t>(bytes, kDefaultBufferSize)) : 0;
  if ((*p)->ExitCode() != 0 || out.Data.size() != want) {
    fmt::print(stderr, "{}: exit {}, captured {} bytes\n", cfg.ID, (*p)->ExitCode(), out.Data.size());
    std::exit(1);
  }
  pm.RemoveByPath(cfg.ID, cfg.ProjectPath);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: capture_bench WRITER BYTES ROUNDS\n");
    return 2;
  }
  std::string writer = argv[1];
  int64_t bytes = std::stoll(argv[2]);
  int rounds = std::stoi(argv[3]);

  // Start the peak count afresh, so it measures what follows.
  if (int fd = open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
  long rssBefore = statusKiB("VmRSS");

  std::vector<double> capture, cat;
  long growth = 0;
  {
    ProcessManager pm(ManagerConfig{});
    // The memory figure: one capture of BYTES by a fresh manager, from
    // before the manager existed to the peak. (Later rounds would mostly
    // measure how the allocator places each new record's buffers.)
    timed(pm, ProcessConfig{.ID = "memory", .Command = writer, .Args = {std::to_string(bytes)}}, true, bytes);
    growth = statusKiB("VmHWM") - rssBefore;

    std::string pipeline = fmt::format("{} {} | cat > /dev/null", Quote(writer), bytes);
    for (int r = 0; r < rounds; ++r) {
      ProcessConfig cap{.ID = "capture", .Command = writer, .Args = {std::to_string(bytes)}};
      ProcessConfig ref{.ID = "cat", .Command = "sh", .Args = {"-c", pipeline}};
      if (r % 2 == 0) {
        capture.push_back(timed(pm, cap, true, bytes));
        cat.push_back(timed(pm, ref, false, bytes));
      } else {
        cat.push_back(timed(pm, ref, false, bytes));
        capture.push_back(timed(pm, cap, true, bytes));
      }
    }
  }

  double c = median(capture), k = median(cat);
  fmt::print("capture_vs_cat: {:.2f}  (capture {:.3f} s, cat {:.3f} s, median of {} runs of {} MiB)\n", c / k, c, k,
             rounds, bytes >> 20);
  fmt::print("capture_rss_growth_kib: {}  (peak resident memory over the {} KiB before the manager started)\n", growth,
             rssBefore);
  return 0;
}
