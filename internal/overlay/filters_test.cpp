// The output gate, the activity monitor and the descriptor writer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/overlay/activity_monitor.h"
#include "internal/overlay/output_gate.h"
#include "internal/overlay/writer.h"

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Sink {
  std::mutex mu;
  std::string data;
  FuncWriter writer{[this](std::string_view d) -> WriteResult {
    std::lock_guard lock(mu);
    data += d;
    return {d.size(), std::nullopt};
  }};
  std::string get() {
    std::lock_guard lock(mu);
    return data;
  }
};

// Frozen, the gate reports every write as done and keeps it; opening it
// writes the kept output first, in one write; callbacks run on real changes
// only.
TEST(OutputGate, KeepsOutputWhileFrozen) {
  Sink sink;
  OutputGate gate(sink.writer);
  int freezes = 0, unfreezes = 0;
  gate.SetCallbacks([&] { ++freezes; }, [&] { ++unfreezes; });
  EXPECT_EQ(gate.Write("a").count, 1u);
  gate.Freeze();
  gate.Freeze();
  EXPECT_TRUE(gate.IsFrozen());
  WriteResult r = gate.Write("hid");
  EXPECT_EQ(r.count, 3u);
  EXPECT_TRUE(r.ok());
  gate.Write("den");
  EXPECT_EQ(sink.get(), "a");
  gate.Unfreeze();
  gate.Unfreeze();
  EXPECT_FALSE(gate.IsFrozen());
  EXPECT_FALSE(gate.LostOutput());
  gate.Write("b");
  EXPECT_EQ(sink.get(), "ahiddenb");
  EXPECT_EQ(freezes, 1);
  EXPECT_EQ(unfreezes, 1);

  OutputGate bare(sink.writer);  // no callbacks set
  bare.Freeze();
  bare.Unfreeze();

  // The kept output is written after the prefix, asked for at the freeze
  // and at the opening; with nothing kept, nothing is written.
  std::vector<bool> asked;
  gate.SetReplayPrefix([&](bool opening) {
    asked.push_back(opening);
    return std::string("<region>");
  });
  gate.Freeze();
  gate.Unfreeze();
  EXPECT_EQ(sink.get(), "ahiddenb");
  gate.Freeze();
  gate.Write("c");
  gate.Unfreeze();
  EXPECT_EQ(sink.get(), "ahiddenb<region>c");
  EXPECT_EQ(asked, (std::vector<bool>{false, true, false, true}));
}

// Past its bound the gate drops all it kept and the rest of the frozen
// period, and says so until the next freeze.
TEST(OutputGate, DropsPastTheBound) {
  Sink sink;
  OutputGate gate(sink.writer, 8);
  gate.Freeze();
  gate.Write("12345");
  gate.Write("6789");
  gate.Write("x");
  EXPECT_EQ(gate.Write("y").count, 1u);
  gate.Unfreeze();
  EXPECT_EQ(sink.get(), "");
  EXPECT_TRUE(gate.LostOutput());
  gate.Freeze();
  EXPECT_FALSE(gate.LostOutput());
  gate.Write("12345678");
  gate.Unfreeze();
  EXPECT_EQ(sink.get(), "12345678");
  EXPECT_FALSE(gate.LostOutput());
}

// The gate passes the next writer's result on unchanged.
TEST(OutputGate, PassesErrors) {
  FuncWriter failing([](std::string_view) -> WriteResult { return {2, Error("short write")}; });
  OutputGate gate(failing);
  WriteResult r = gate.Write("abcd");
  EXPECT_EQ(r.count, 2u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "short write");
}

struct MonitorFixture {
  Sink sink;
  std::mutex mu;
  std::vector<ActivityState> changes;
  std::unique_ptr<ActivityMonitor> monitor;

  explicit MonitorFixture(std::chrono::nanoseconds idle) {
    monitor = ActivityMonitor::New(sink.writer, ActivityMonitorConfig{
                                                    .IdleTimeout = idle,
                                                    .OnStateChange =
                                                        [this](ActivityState s) {
                                                          std::lock_guard lock(mu);
                                                          changes.push_back(s);
                                                        },
                                                    .CheckInterval = 2ms,
                                                });
  }
  std::vector<ActivityState> seen() {
    std::lock_guard lock(mu);
    return changes;
  }
};

// Ten bytes since the last idle change make the monitor active, once;
// silence makes it idle again and the count starts over.
TEST(ActivityMonitor, ActiveAfterTenBytesIdleAfterSilence) {
  MonitorFixture f(20ms);
  EXPECT_EQ(f.monitor->Write("123456789").count, 9u);
  EXPECT_FALSE(f.monitor->IsActive());
  f.monitor->Write("0");
  EXPECT_EQ(f.seen().at(0), ActivityState::Active);
  ASSERT_TRUE(waitFor([&] { return f.seen().size() == 2; }));
  EXPECT_EQ(f.seen(), (std::vector{ActivityState::Active, ActivityState::Idle}));
  EXPECT_FALSE(f.monitor->IsActive());
  // Bytes before the idle change do not count towards the next start.
  f.monitor->Write("123456789");
  EXPECT_FALSE(f.monitor->IsActive());
  f.monitor->Write("0");
  EXPECT_EQ(f.seen().at(2), ActivityState::Active);
  EXPECT_EQ(f.sink.get(), "12345678901234567890");
  f.monitor->Stop();
  f.monitor->Stop();
  f.monitor->Write("after stop");  // writes still pass
  EXPECT_EQ(f.sink.get(), "12345678901234567890after stop");
}

// A change to active made while the idle change is being reported waits for
// that report, so the reports come in the order of the changes.
TEST(ActivityMonitor, ReportsChangesInOrder) {
  Sink sink;
  std::mutex mu;
  std::vector<std::string> log;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  auto logged = [&](std::string_view what, long times = 1) {
    std::lock_guard lock(mu);
    return std::count(log.begin(), log.end(), what) >= times;
  };
  std::atomic<bool> release{false};
  auto m = ActivityMonitor::New(sink.writer, ActivityMonitorConfig{
                                                 .IdleTimeout = 1ms,
                                                 .OnStateChange =
                                                     [&](ActivityState s) {
                                                       if (s == ActivityState::Active) return record("active");
                                                       record("idle begins");
                                                       while (!release.load()) std::this_thread::sleep_for(1ms);
                                                       record("idle ends");
                                                     },
                                                 .CheckInterval = 1ms,
                                             });
  m->Write("0123456789");
  ASSERT_TRUE(waitFor([&] { return logged("idle begins"); }));
  std::thread writer([&] { m->Write("0123456789"); });
  // The second start must not be reported while the idle report runs. The
  // bounded wait gives a faulty monitor the time to report it.
  auto until = std::chrono::steady_clock::now() + 200ms;
  while (!logged("active", 2) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  release.store(true);
  writer.join();
  m->Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"active", "idle begins", "idle ends", "active"}));
}

// Zero settings take the defaults (10 bytes).
TEST(ActivityMonitor, Defaults) {
  Sink sink;
  auto m = ActivityMonitor::New(sink.writer, {});
  EXPECT_EQ(m->State(), ActivityState::Idle);
  m->Write("0123456789");
  EXPECT_EQ(m->State(), ActivityState::Active);
  m->Stop();
}

// A failed write counts only what the next writer took.
TEST(ActivityMonitor, CountsOnlyWrittenBytes) {
  FuncWriter failing([](std::string_view) -> WriteResult { return {3, Error("EIO")}; });
  auto m = ActivityMonitor::New(failing, {});
  for (int i = 0; i < 3; ++i) {
    WriteResult r = m->Write("0123456789");
    EXPECT_EQ(r.count, 3u);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(m->IsActive());  // 9 bytes taken
  m->Write("x");
  EXPECT_TRUE(m->IsActive());
}

TEST(FdWriter, WritesAllAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdWriter w(fds[1]);
  WriteResult r = w.Write("hello");
  EXPECT_EQ(r.count, 5u);
  EXPECT_TRUE(r.ok());
  char buf[8] = {};
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  close(fds[0]);
  close(fds[1]);
  FdWriter closed(-1);
  r = closed.Write("x");
  EXPECT_EQ(r.count, 0u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), ErrnoError(EBADF).Message());
}

}  // namespace
}  // namespace zelk::overlay
