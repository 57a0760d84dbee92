// Load generator: N clients, each on its own connection, send "PING;;" and
// wait for one ";;"-terminated reply, for a fixed time. Prints round trips
// per second.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ping_load SOCKET CLIENTS SECONDS\n");
    return 2;
  }
  const char* path = argv[1];
  int clients = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  std::atomic<long> total{0}, errors{0};
  // Holds the connected clients back until main has created every thread. Each client computes its
  // end time only after passing this gate, so creating the threads takes nothing from a client's
  // measuring time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ++errors;
        return;
      }
      while (!go.load()) std::this_thread::yield();
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      // Kept local and added to the shared total once at the end, so the clients don't contend for
      // one atomic on every round trip.
      long count = 0;
      char buf[256];
      while (std::chrono::steady_clock::now() < end) {
        if (::send(fd, "PING;;", 6, MSG_NOSIGNAL) != 6) {
          ++errors;
          break;
        }
        // Read until the reply's terminator.
        size_t have = 0;
        bool done = false;
        while (!done) {
          ssize_t n = ::read(fd, buf + have, sizeof buf - have);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
          // Looks only at the last two bytes received so far, so a reply split as "PON" and "G;;"
          // still ends correctly. With one request in flight per connection, nothing follows the
          // terminator.
          done = have >= 2 && buf[have - 2] == ';' && buf[have - 1] == ';';
          // A full buffer would make the next read ask for zero bytes, and its result of 0 would
          // pass for end of stream.
          if (have == sizeof buf) have = 0;
        }
        if (!done) {
          ++errors;
          break;
        }
        ++count;
      }
      total += count;
      ::close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f %ld\n", static_cast<double>(total.load()) / elapsed, errors.load());
  return errors.load() ? 1 : 0;
}
