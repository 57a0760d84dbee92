// CYCLES start/stop cycles of small process trees through the process
// manager, BATCH trees at a time, within a time budget. The trees vary: a
// shell waiting on two sleeps (graceful stop), a shell that exits first and
// leaves its sleeps behind, a tree that ignores SIGTERM (forced stop), and
// one whose leader dies at its lifetime limit before the stop. Afterwards:
//   orphans: processes of those trees still alive
//   zombies: children of this process never reaped
// Both must be 0.
//
// usage: churn_bench CYCLES BATCH BUDGET_SECONDS
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/process/manager.h"

using namespace zelk;
using namespace zelk::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Kind {
  const char* script;
  std::optional<Clock::duration> stopWithin;  // a forced stop: the caller's deadline
  Nanos lifetime;
};

const Kind kKinds[] = {
    {"sleep 1000 & sleep 1000 & echo up; wait", std::nullopt, Nanos::zero()},
    {"sleep 1000 & sleep 1000 & echo up; exit 0", std::nullopt, Nanos::zero()},
    {"trap '' TERM; sleep 1000 & echo up; wait", 100ms, Nanos::zero()},
    {"sleep 1000 & echo up; wait", std::nullopt, 50ms},
};

struct ProcStat {
  int pid;
  char state;
  int ppid;
  int pgrp;
};

std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcStat s{std::stoi(name), 0, 0, 0};
    if (sscanf(line.c_str() + close + 1, " %c %d %d", &s.state, &s.ppid, &s.pgrp) == 3) out.push_back(s);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: churn_bench CYCLES BATCH BUDGET_SECONDS\n");
    return 2;
  }
  int cycles = std::stoi(argv[1]);
  int batch = std::stoi(argv[2]);
  auto budget = std::chrono::seconds(std::stoi(argv[3]));

  std::set<int> groups;
  auto t0 = Clock::now();
  int done = 0;
  bool overBudget = false;
  {
    ProcessManager pm(ManagerConfig{});
    while (done < cycles) {
      if (Clock::now() - t0 > budget) {
        overBudget = true;
        break;
      }
      int n = std::min(batch, cycles - done);
      std::vector<std::pair<std::shared_ptr<ManagedProcess>, const Kind*>> trees;
      for (int i = 0; i < n; ++i) {
        const Kind& kind = kKinds[(done + i) % std::size(kKinds)];
        auto p = pm.StartCommand(Context::Background(), {.ID = fmt::format("tree-{}", done + i),
                                                         .Command = "sh",
                                                         .Args = {"-c", kind.script},
                                                         .Timeout = kind.lifetime});
        if (!p) {
          fmt::print(stderr, "start: {}\n", p.error().Message());
          return 1;
        }
        groups.insert((*p)->PID());
        trees.emplace_back(*p, &kind);
      }
      // Each tree is up (its sleeps started) before it is stopped; a
      // lifetime-limited one has also lost its leader.
      for (auto& [p, kind] : trees) {
        auto ready = [&, kind = kind] {
          if (kind->lifetime > Nanos::zero()) return p->Done().Fired() || (kill(p->PID(), 0) != 0 && errno == ESRCH);
          return !p->Stdout().Data.empty();
        };
        auto until = Clock::now() + 10s;
        while (!ready() && Clock::now() < until) std::this_thread::sleep_for(1ms);
      }
      std::vector<std::future<bool>> stops;
      for (auto& [p, kind] : trees) {
        auto stopped = std::make_shared<std::promise<bool>>();
        stops.push_back(stopped->get_future());
        Context ctx = kind->stopWithin ? Context::WithTimeout(Context::Background(), *kind->stopWithin).first
                                       : Context::Background();
        pm.StopProcessAsync(ctx, p, [stopped](Result<> r) { stopped->set_value(r.has_value()); });
      }
      for (auto& f : stops) {
        if (!f.get()) {
          fmt::print(stderr, "a stop failed\n");
          return 1;
        }
      }
      for (auto& [p, kind] : trees) {
        if (!p->Done().Wait(Context::WithTimeout(Context::Background(), 10s).first)) {
          fmt::print(stderr, "{} never finished\n", p->ID);
          return 1;
        }
        pm.RemoveByPath(p->ID, p->ProjectPath);
      }
      done += n;
    }
    (void)pm.Shutdown(Context::WithTimeout(Context::Background(), 5s).first);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // A process killed a moment ago may still be on its way out: give the
  // kernel up to a second before calling it an orphan.
  auto count = [&] {
    int orphans = 0, zombies = 0;
    for (const auto& s : allProcesses()) {
      if (s.ppid == getpid() && s.state == 'Z') ++zombies;
      if (groups.count(s.pgrp) && s.state != 'Z' && s.state != 'X') ++orphans;
    }
    return std::pair{orphans, zombies};
  };
  auto [orphans, zombies] = count();
  for (int i = 0; i < 100 && orphans > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::tie(orphans, zombies) = count();
  }
  fmt::print("churn_cycles: {} in {:.1f} s ({} trees at a time{})\n", done, seconds, batch,
             overBudget ? ", stopped at the time budget" : "");
  fmt::print("orphans: {}\n", orphans);
  fmt::print("zombies: {}\n", zombies);
  return (orphans == 0 && zombies == 0 && !overBudget) ? 0 : 1;
}
