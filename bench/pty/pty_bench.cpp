// The pseudo-terminal benchmark's programs, one executable:
//
//   pty_bench flood BYTES     writes BYTES of mixed text and escape sequences
//                             (colours, cursor moves, erases, UTF-8) to stdout
//   pty_bench echo            puts its terminal in raw mode, writes "R", then
//                             echoes every byte it reads until it reads 'q'
//   pty_bench sink throughput -- CMD...
//                             runs CMD on a new terminal as the user's
//                             terminal (120x40) and drains it as fast as a
//                             terminal emulator would; prints the seconds
//                             until CMD ended, the bytes drained, and CMD's
//                             own peak RSS (VmHWM, sampled) in KiB
//   pty_bench sink echo N -- CMD...
//                             runs CMD (an echo program) the same way, sends
//                             one byte N times, each after the last came
//                             back, and prints the round trip's p50 and p90
//                             in microseconds
//
// Output is one line of key=value pairs for the run script to read.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One block of what a busy dev server or a TUI writes: coloured log lines,
// cursor moves, line erases, a save/restore pair and some UTF-8.
std::string mixedBlock() {
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i) {
    block += "\x1b[32m[vite]\x1b[0m hmr update /src/components/Widget" + std::to_string(i) + ".tsx ";
    block += "\x1b[2m(x" + std::to_string(i % 7 + 1) + ")\x1b[22m \xe2\x9c\x93 done in 12ms\r\n";
    if (i % 5 == 0) block += "\x1b[2K\r\x1b[1A\x1b[1B\x1b[10Gprogress \xe2\x96\x88\xe2\x96\x88\xe2\x96\x91 42%\r\n";
    if (i % 9 == 0) block += "\x1b" "7\x1b[1;1H\x1b[1mheader\x1b[0m\x1b" "8";
    if (i % 13 == 0) block += "plain text line with nothing special in it at all, just words\r\n";
  }
  return block;
}

int flood(long long bytes) {
  const std::string block = mixedBlock();
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(block.size())));
    if (!writeAll(1, block.data(), n)) return 1;
    bytes -= static_cast<long long>(n);
  }
  return 0;
}

int echo() {
  termios saved{};
  if (tcgetattr(0, &saved) != 0) die("tcgetattr");
  termios raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(0, TCSANOW, &raw) != 0) die("tcsetattr");
  writeAll(1, "R", 1);
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != 'q') writeAll(1, &c, 1);
  tcsetattr(0, TCSANOW, &saved);
  return 0;
}

long hwmKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Starts argv on a new terminal of 120x40; returns the master.
int startOnTerminal(char** argv, pid_t* pid) {
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  int master = -1;
  *pid = forkpty(&master, nullptr, nullptr, &size);
  if (*pid < 0) die("forkpty");
  if (*pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    execvp(argv[0], argv);
    std::fprintf(stderr, "pty_bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return master;
}

int sinkThroughput(char** argv) {
  pid_t pid = 0;
  const auto start = Clock::now();
  int master = startOnTerminal(argv, &pid);
  std::vector<char> buffer(64 * 1024);
  long long drained = 0;
  long peak = 0;
  auto nextSample = start;
  for (;;) {
    if (Clock::now() >= nextSample) {
      peak = std::max(peak, hwmKiB(pid));
      nextSample = Clock::now() + std::chrono::milliseconds(50);
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) < 0 && errno != EINTR) die("poll");
    if (p.revents == 0) continue;
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      drained += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: every holder of the terminal is gone
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("seconds=%.3f bytes=%lld peak_rss_kib=%ld exit=%d\n", seconds, drained, peak,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

// Reads from the master until `want` shows up; false on EOF or a stall.
bool readUntil(int master, char want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (std::memchr(buffer, want, static_cast<size_t>(n)) != nullptr) return true;
  }
}

int sinkEcho(int rounds, char** argv) {
  pid_t pid = 0;
  int master = startOnTerminal(argv, &pid);
  if (!readUntil(master, 'R', std::chrono::seconds(30))) die("the echo program never became ready");
  // Let a wrapper's start-up drawing settle before measuring.
  readUntil(master, '\0', std::chrono::milliseconds(500));
  std::vector<double> micros;
  const char probe = '\x01';
  for (int i = 0; i < rounds + 50; ++i) {
    const auto sent = Clock::now();
    if (!writeAll(master, &probe, 1)) die("write");
    if (!readUntil(master, probe, std::chrono::seconds(10))) die("the byte never came back");
    if (i >= 50) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  writeAll(master, "q", 1);
  char drain[4096];
  while (::read(master, drain, sizeof drain) > 0) {
  }
  waitpid(pid, nullptr, 0);
  std::sort(micros.begin(), micros.end());
  std::printf("p50_us=%.1f p90_us=%.1f rounds=%zu\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10],
              micros.size());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: pty_bench flood BYTES | echo | sink throughput -- CMD... | sink echo N -- CMD...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "flood") return flood(std::atoll(args[1].c_str()));
  if (args.size() == 1 && args[0] == "echo") return echo();
  if (args.size() >= 4 && args[0] == "sink" && args[1] == "throughput" && args[2] == "--") {
    return sinkThroughput(argv + 4);
  }
  if (args.size() >= 5 && args[0] == "sink" && args[1] == "echo" && args[3] == "--") {
    return sinkEcho(std::atoi(args[2].c_str()), argv + 5);
  }
  return usage();
}
