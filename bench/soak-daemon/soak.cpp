// Soak load for the daemon: CLIENTS concurrent connections each send
// COMMANDS mixed commands (PING, RUN-JSON of `true`, PROC LIST, PROC STATUS,
// PROC OUTPUT) and check every reply. Bounded by a time limit. Prints the
// error count and the p50 and p99 latency of one request and its reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/record.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"

using namespace zelk;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: soak SOCKET CLIENTS COMMANDS SECONDS WORKDIR\n");
    return 2;
  }
  const std::string path = argv[1];
  const int clients = std::atoi(argv[2]);
  const int commands = std::atoi(argv[3]);
  // One absolute deadline shared by all clients and fixed before any thread starts, so connecting
  // uses up part of it.
  const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const std::string workdir = argv[5];

  std::atomic<long> errors{0}, done{0};
  std::atomic<bool> timedOut{false};
  std::mutex latMu;
  std::vector<double> latencies;
  // The cast makes the product a size_t, so it can't overflow int for large runs.
  latencies.reserve(static_cast<size_t>(clients) * commands);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A client that can't connect counts all its commands as failed.
        errors += commands;
        ::close(fd);
        return;
      }
      auto writer = protocol::Writer::ForFd(fd);
      auto parser = protocol::Parser::ForFd(fd);
      // One id per client, so STATUS and OUTPUT ask about the process this same client started
      // with RUN-JSON.
      std::string id = "soak-" + std::to_string(c);
      protocol::RunConfig run{id, workdir, "background", "", true, "true", {}};
      std::string runJSON = EncodeJSON(run);
      std::vector<double> mine;
      mine.reserve(commands);
      for (int i = 0; i < commands; ++i) {
        // Tested only between commands: a request already sent still waits for its reply, so a
        // client can run past the deadline.
        if (Clock::now() >= deadline) {
          timedOut = true;
          break;
        }
        auto t0 = Clock::now();
        Result<> sent;
        std::string want = "JSON";
        // The order within a cycle of five matters: RUN-JSON at i = 1 comes before the STATUS at 3
        // and the OUTPUT at 4 that name its id. The next cycle, at i = 6, runs the same id again.
        switch (i % 5) {
          case 0: sent = writer.WriteCommand("PING", {}, ""); want = "PONG"; break;
          case 1: sent = writer.WriteCommand("RUN-JSON", {}, runJSON); break;
          case 2: sent = writer.WriteCommandWithSubVerb("PROC", "LIST", {}, ""); break;
          case 3: sent = writer.WriteCommandWithSubVerb("PROC", "STATUS", {id}, ""); break;
          default: sent = writer.WriteCommandWithSubVerb("PROC", "OUTPUT", {id, "tail=5"}, ""); want = "END"; break;
        }
        bool ok = sent.has_value();
        // Loops only to skip CHUNK replies while an OUTPUT waits for its END; any other reply
        // settles the result in one pass. A failed send skips the loop altogether.
        while (ok) {
          auto r = parser.ParseResponse();
          if (!r) { ok = false; break; }
          if (r->Type == "CHUNK" && want == "END") continue;
          ok = r->Type == want;
          if (!ok) std::fprintf(stderr, "client %d: %s %s %s\n", c, r->Type.c_str(), r->Code.c_str(), r->Message.c_str());
          break;
        }
        // Taken for failed requests too, and for OUTPUT it spans all chunks up to END.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) {
          ++errors;
          break;  // the stream may be out of step; this client stops
        }
        ++done;
      }
      ::close(fd);
      std::lock_guard lock(latMu);
      // Each client merges its own samples once, when it is finished, so the lock adds nothing to
      // the measured times.
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    // Takes the sample at index p * n, rounded down: with 10 samples p50 reads index 5 and p99
    // index 9. The clamp keeps the index inside the vector, and an empty run gives 0.
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  std::printf("commands: %ld of %ld in %.1f s%s\n", done.load(), static_cast<long>(clients) * commands, secs,
              timedOut ? " (time limit reached)" : "");
  std::printf("errors: %ld\n", errors.load());
  std::printf("latency_p50_ms: %.3f\nlatency_p99_ms: %.3f\n", pct(0.50), pct(0.99));
  // Reaching the time limit fails the run even when every reply was right.
  return errors.load() == 0 && !timedOut ? 0 : 1;
}
