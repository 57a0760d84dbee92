// The process manager with real children: what a child starts with, how its
// end is recorded, stops of whole process trees, time-outs and shutdown,
// and that no child, descendant or descriptor is left behind.
#include "internal/process/manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "internal/process/process_test_util.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;
using process::testing::LiveGroupMembers;
using process::testing::WaitUntil;
using process::testing::ZombieChildren;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;

ProcessConfig shell(std::string id, std::string script, std::string dir = "") {
  return ProcessConfig{
      .ID = std::move(id), .ProjectPath = std::move(dir), .Command = "sh", .Args = {"-c", std::move(script)}};
}

Context timeout(Clock::duration d) { return Context::WithTimeout(Context::Background(), d).first; }

// A manager per test, and the checks every test ends with: every child
// reaped, every descriptor closed.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = process::testing::OpenFdCount(); }
  void TearDown() override {
    if (pm_) {
      EXPECT_TRUE(pm_->Shutdown(timeout(5s)));
      pm_.reset();
    }
    EXPECT_THAT(ZombieChildren(), IsEmpty());
    EXPECT_EQ(process::testing::OpenFdCount(), fdsBefore_) << "a descriptor outlived the manager";
  }
  ProcessManager& pm(ManagerConfig cfg = {}) {
    if (!pm_) pm_ = NewProcessManager(cfg);
    return *pm_;
  }
  std::shared_ptr<ManagedProcess> start(ProcessConfig cfg) {
    auto p = pm().StartCommand(Context::Background(), std::move(cfg));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  static void waitDone(const std::shared_ptr<ManagedProcess>& p) { ASSERT_TRUE(p->Done().Wait(timeout(10s))); }
  // Runs one child to its end so that the manager's own descriptors (its
  // event loop's) exist; returns the count of open descriptors then.
  int warmUp() {
    auto p = start(shell("warm-up", "true"));
    waitDone(p);
    pm().RemoveByPath("warm-up", "");
    return process::testing::OpenFdCount();
  }
  // Waits until the child's output contains text (it is up and running).
  static void waitOutput(const std::shared_ptr<ManagedProcess>& p, std::string_view text) {
    ASSERT_TRUE(WaitUntil([&] { return p->CombinedOutput().Data.find(text) != std::string::npos; }))
        << "output so far: " << p->CombinedOutput().Data;
  }

  std::unique_ptr<ProcessManager> pm_;
  int fdsBefore_ = 0;
};

// The state texts, including the one for values out of range.
TEST(ProcessState, Texts) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "pending"}, {1, "starting"}, {2, "running"}, {3, "stopping"},
                                                    {4, "stopped"}, {5, "failed"},   {6, "unknown"}, {99, "unknown"}};
  for (auto [v, text] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ToString(static_cast<ProcessState>(v)), text);
  }
}

// A new record is pending with no pid, exit code or times.
TEST(ManagedProcess, NewRecord) {
  auto p = NewManagedProcess({.ID = "a", .Command = "true", .BufferSize = 0});
  EXPECT_EQ(p->State(), ProcessState::kPending);
  EXPECT_EQ(p->Summary(), "pending");
  EXPECT_EQ(p->PID(), -1);
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_FALSE(p->StartTime());
  EXPECT_FALSE(p->EndTime());
  EXPECT_EQ(p->Runtime(), Nanos::zero());
  EXPECT_EQ(p->BufferSize(), kDefaultBufferSize);
  EXPECT_FALSE(p->Done().Fired());
  p->Cancel();  // nothing spawned: nothing to kill
  EXPECT_TRUE(p->CompareAndSwapState(ProcessState::kPending, ProcessState::kStarting));
  EXPECT_FALSE(p->CompareAndSwapState(ProcessState::kPending, ProcessState::kRunning));
}

// How a child's end becomes state, exit code and summary, with its output
// captured per stream.
TEST_F(ManagerTest, ExitBecomesStateAndSummary) {
  struct Case {
    const char* script;
    ProcessState state;
    int exitCode;
    const char* summary;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", ProcessState::kStopped, 0, "passed"},
      {"echo out; echo err >&2; exit 3", ProcessState::kFailed, 3, "failed (exit 3)"},
      {"echo out; echo err >&2; kill -KILL $$", ProcessState::kFailed, -1, "failed (exit -1)"},
  };
  int fds = warmUp();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = start(shell("p" + std::to_string(n++), c.script));
    ASSERT_TRUE(p);
    EXPECT_GT(p->PID(), 0);
    waitDone(p);
    EXPECT_EQ(p->State(), c.state);
    EXPECT_EQ(p->ExitCode(), c.exitCode);
    EXPECT_EQ(p->Summary(), c.summary);
    EXPECT_EQ(p->Stdout().Data, "out\n");
    EXPECT_EQ(p->Stderr().Data, "err\n");
    EXPECT_EQ(p->CombinedOutput().Data, "out\nerr\n");
    ASSERT_TRUE(p->StartTime() && p->EndTime());
    EXPECT_LE(*p->StartTime(), *p->EndTime());
    EXPECT_EQ(p->Runtime(), *p->EndTime() - *p->StartTime());
    // Reaped by the manager, not left for anyone else.
    EXPECT_EQ(waitpid(p->PID(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_EQ(process::testing::OpenFdCount(), fds) << "an ended child's pipes or pidfd are still open";
  EXPECT_EQ(pm().TotalStarted(), 4);
  EXPECT_EQ(pm().TotalFailed(), 2);
}

// Commands that cannot start leave a failed record with a clear error, and
// neither a child nor a descriptor.
TEST_F(ManagerTest, SpawnFailures) {
  process::testing::TempDir dir;
  std::string script = dir.file("script.sh");
  std::ofstream(script) << "#!/bin/sh\necho hi\n";
  chmod(script.c_str(), 0644);
  struct Case {
    ProcessConfig cfg;
    std::string message;
  };
  const Case cases[] = {
      {{.ID = "missing", .Command = "zelk-no-such-command"},
       R"(failed to start process missing: exec: "zelk-no-such-command": executable file not found in $PATH)"},
      {{.ID = "nodir", .ProjectPath = dir.file("nowhere"), .Command = "true"},
       "failed to start process nodir: chdir " + dir.file("nowhere") + ": no such file or directory"},
      {{.ID = "notdir", .ProjectPath = script, .Command = "true"},
       "failed to start process notdir: chdir " + script + ": not a directory"},
      {{.ID = "noexec", .Command = script}, "failed to start process noexec: exec " + script + ": permission denied"},
      {{.ID = "relative", .ProjectPath = dir.path(), .Command = "./absent"},
       "failed to start process relative: exec ./absent: no such file or directory"},
  };
  int fds = warmUp();
  int64_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.ID);
    auto r = pm().StartCommand(Context::Background(), c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    auto rec = pm().GetByPath(c.cfg.ID, c.cfg.ProjectPath);
    ASSERT_TRUE(rec) << "the failed record stays registered";
    EXPECT_EQ((*rec)->State(), ProcessState::kFailed);
    EXPECT_EQ((*rec)->Summary(), "failed (exit -1)");
    EXPECT_EQ((*rec)->PID(), -1);
    EXPECT_FALSE((*rec)->StartTime());
    EXPECT_TRUE((*rec)->Done().Fired()) << "nobody may wait for ever on a record that never ran";
    EXPECT_EQ(pm().TotalFailed(), ++failed);
    EXPECT_EQ(process::testing::OpenFdCount(), fds);
  }
}

// A child starts in its project directory with our environment, /dev/null
// as input, its own process group, default signal dispositions, nothing
// blocked and no descriptor of ours, even when this thread blocks SIGTERM
// and the process ignores SIGPIPE (as the daemon does).
TEST_F(ManagerTest, ChildStartsClean) {
  process::testing::TempDir dir;
  process::testing::ScopedEnv env("ZELK_TEST_MARKER", "marker-value");
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  auto p = start(shell(
      "env", R"(pwd; echo "$ZELK_TEST_MARKER"; cat; echo "pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$")", dir.path()));
  // The leader itself reports its signal state and its descriptors.
  auto sig = start({.ID = "signals", .Command = "grep", .Args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  auto fds = start({.ID = "fds", .Command = "ls", .Args = {"/proc/self/fd"}});

  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  for (auto& q : {p, sig, fds}) {
    ASSERT_TRUE(q);
    waitDone(q);
    ASSERT_EQ(q->State(), ProcessState::kStopped) << q->CombinedOutput().Data;
  }
  std::string pid = std::to_string(p->PID());
  EXPECT_EQ(p->Stdout().Data, dir.path() + "\nmarker-value\npgid=" + pid + " pid=" + pid + "\n");
  // Nothing blocked; no standard signal ignored (glibc's posix_spawn leaves
  // its two internal real-time signals, 32 and 33, ignored: not ours to use).
  auto out = sig->Stdout().Data;
  ASSERT_EQ(out.size(), 50u) << out;
  EXPECT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(std::stoull(out.substr(33, 16), nullptr, 16) & 0xffffffffull & ~0x80000000ull, 0u) << out;
  // 0, 1 and 2, and the one ls opened to read the directory.
  EXPECT_EQ(fds->Stdout().Data, "0\n1\n2\n3\n");
}

// More output than the buffer holds: the newest bytes survive, contiguous
// and in order, and the loss is reported.
TEST_F(ManagerTest, LargeOutputKeepsTheNewest) {
  auto p = start({.ID = "seq", .Command = "seq", .Args = {"1", "200000"}, .BufferSize = 65536});
  ASSERT_TRUE(p);
  waitDone(p);
  auto out = p->Stdout();
  EXPECT_TRUE(out.Truncated);
  ASSERT_EQ(out.Data.size(), 65536u);
  ASSERT_TRUE(out.Data.ends_with("\n199999\n200000\n"));
  // Every complete line follows its predecessor.
  size_t first = out.Data.find('\n') + 1;
  long prev = -1;
  for (size_t at = first; at < out.Data.size();) {
    size_t nl = out.Data.find('\n', at);
    long v = std::stol(out.Data.substr(at, nl - at));
    if (prev != -1) {
      ASSERT_EQ(v, prev + 1);
    }
    prev = v;
    at = nl + 1;
  }
}

// Registry rules: keys are id plus project path; Get finds an id in any
// path; labels select records; counters follow registrations.
TEST_F(ManagerTest, Registry) {
  auto& m = pm();
  auto a =
      NewManagedProcess({.ID = "web", .ProjectPath = "/a", .Command = "true", .Labels = LabelMap{{"role", "dev"}}});
  auto a2 = NewManagedProcess({.ID = "web", .ProjectPath = "/a", .Command = "true"});
  auto b = NewManagedProcess({.ID = "web", .ProjectPath = "/b", .Command = "true", .Labels = LabelMap{}});
  auto c = NewManagedProcess({.ID = "db", .ProjectPath = "/a", .Command = "true"});
  ASSERT_TRUE(m.Register(a));
  auto dup = m.Register(a2);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrProcessExists));
  EXPECT_EQ(dup.error().Message(), "process already exists");
  ASSERT_TRUE(m.Register(b));
  ASSERT_TRUE(m.Register(c));
  EXPECT_EQ(m.ActiveCount(), 3);
  EXPECT_EQ(m.TotalStarted(), 3);

  auto got = m.Get("web");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == a || *got == b);
  EXPECT_EQ(*m.GetByPath("web", "/b"), b);
  auto missing = m.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrProcessNotFound));
  EXPECT_EQ(missing.error().Message(), "process not found");
  EXPECT_FALSE(m.GetByPath("web", "/c"));

  EXPECT_THAT(m.ListByLabel("role", "dev"), ::testing::ElementsAre(a));
  // A missing label reads as empty, but only on records that have labels.
  EXPECT_THAT(m.ListByLabel("role", ""), ::testing::ElementsAre(b));
  EXPECT_EQ(m.List().size(), 3u);
  EXPECT_EQ(m.GetByPID(-1), nullptr) << "pending records are not found by pid";

  EXPECT_TRUE(m.RemoveByPath("web", "/a"));
  EXPECT_FALSE(m.RemoveByPath("web", "/a"));
  EXPECT_TRUE(m.Remove("db"));
  EXPECT_FALSE(m.Remove("db"));
  EXPECT_EQ(m.ActiveCount(), 1);
  EXPECT_EQ(m.TotalStarted(), 3);
  m.IncrementFailed();
  EXPECT_EQ(m.TotalFailed(), 1);
}

// A second Start of one record is refused with the state named; the running
// child is found by its pid.
TEST_F(ManagerTest, StartTwice) {
  auto p = NewManagedProcess(shell("twice", "sleep 1000"));
  ASSERT_TRUE(pm().Start(Context::Background(), p));
  auto again = pm().Start(Context::Background(), p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInvalidState));
  EXPECT_EQ(again.error().Message(),
            "invalid process state for operation: cannot start process twice (state: running)");
  EXPECT_EQ(pm().GetByPID(p->PID()), p);
  EXPECT_TRUE(pm().IsManagedPID(p->PID()));
  EXPECT_TRUE(pm().StopProcess(Context::Background(), p));
}

// Stopping a plain child kills it at once through its token: failed, -1,
// long before the grace period.
TEST_F(ManagerTest, StopPlainChild) {
  auto p = start({.ID = "sleep", .Command = "sleep", .Args = {"1000"}});
  ASSERT_TRUE(p);
  auto t0 = Clock::now();
  ASSERT_TRUE(pm().Stop(Context::Background(), "sleep"));
  EXPECT_LT(Clock::now() - t0, 4s) << "no 5 s grace period";
  EXPECT_TRUE(p->Done().Fired());
  EXPECT_EQ(p->State(), ProcessState::kFailed);
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_EQ(p->Summary(), "failed (exit -1)");
  // Stopping a finished record succeeds and changes nothing.
  ASSERT_TRUE(pm().StopProcess(Context::Background(), p));
  EXPECT_EQ(p->State(), ProcessState::kFailed);
  auto missing = pm().Stop(Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrProcessNotFound));
}

// A stop reaches every process of the tree, also when the leader has already
// exited and been reaped (the group recorded at spawn is signalled, not one
// looked up from the leader).
TEST_F(ManagerTest, StopReachesWholeTree) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"leader alive", "sleep 1000 & sleep 1000 & echo up; wait"},
      {"leader gone", "sleep 1000 & sleep 1000 & echo up; exit 0"},
  };
  auto& m = pm({.GracefulTimeout = 5s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(shell(c.name, c.script));
    ASSERT_TRUE(p);
    waitOutput(p, "up");
    int pgid = p->PID();
    ASSERT_TRUE(WaitUntil([&] { return LiveGroupMembers(pgid).size() >= 2; }));
    if (std::string_view(c.name) == "leader gone") {
      ASSERT_TRUE(WaitUntil([&] { return !process::testing::IsAlive(pgid); }));
      EXPECT_EQ(p->State(), ProcessState::kRunning) << "its descendants still hold the output pipes";
    }
    auto t0 = Clock::now();
    ASSERT_TRUE(m.StopProcess(Context::Background(), p));
    EXPECT_LT(Clock::now() - t0, 4s) << "SIGTERM reached the sleeps; no wait for the 5 s grace period";
    EXPECT_TRUE(p->Done().Fired());
    // Killed members may take a moment to die.
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(pgid).empty(); }));
  }
}

// Descendants that ignore SIGTERM get SIGKILL when the grace period ends, or
// at once when the caller's context ends first.
TEST_F(ManagerTest, StopEscalatesToKill) {
  auto& m = pm({.GracefulTimeout = 2s});
  const char* script = "trap '' TERM; sleep 1000 & echo up; wait";
  struct Case {
    const char* name;
    std::optional<Clock::duration> deadline;
    Clock::duration atLeast, atMost;
  };
  const Case cases[] = {
      {"grace period", std::nullopt, 2s, 3500ms},
      {"caller's deadline", 100ms, 100ms, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(shell(c.name, script));
    ASSERT_TRUE(p);
    waitOutput(p, "up");
    int pgid = p->PID();
    auto t0 = Clock::now();
    ASSERT_TRUE(m.StopProcess(c.deadline ? timeout(*c.deadline) : Context::Background(), p));
    auto took = Clock::now() - t0;
    EXPECT_GE(took, c.atLeast - 50ms);
    EXPECT_LE(took, c.atMost);
    ASSERT_TRUE(WaitUntil([&] { return LiveGroupMembers(pgid).empty(); }));
    waitDone(p);
    EXPECT_EQ(p->State(), ProcessState::kFailed);
  }
}

// Stops of records that never ran are refused; a second stopper waits for
// the first one's result.
TEST_F(ManagerTest, StopStates) {
  auto& m = pm({.GracefulTimeout = 1s});
  auto pending = NewManagedProcess(shell("pending", "true"));
  auto r = m.StopProcess(Context::Background(), pending);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidState));
  EXPECT_EQ(r.error().Message(), "invalid process state for operation: cannot stop process pending (state: pending)");

  auto p = start(shell("slow", "trap '' TERM; sleep 1000 & echo up; wait"));
  ASSERT_TRUE(p);
  waitOutput(p, "up");
  std::thread first([&] { EXPECT_TRUE(m.StopProcess(Context::Background(), p)); });
  ASSERT_TRUE(WaitUntil([&] { return p->State() == ProcessState::kStopping; }));
  auto impatient = m.StopProcess(timeout(50ms), p);
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(Is(impatient.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(m.StopProcess(Context::Background(), p)) << "waits for the first stop";
  EXPECT_TRUE(p->Done().Fired());
  first.join();
}

// A lifetime limit kills the child: failed, exit -1. The manager's default
// applies when the child has none.
TEST_F(ManagerTest, LifetimeTimeout) {
  // The default is far past the own limit: the one started second still
  // runs out first however long the first one's start takes.
  auto& m = pm({.DefaultTimeout = 1500ms});
  auto byDefault = start({.ID = "default", .Command = "sleep", .Args = {"1000"}});
  auto own = start({.ID = "own", .Command = "sleep", .Args = {"1000"}, .Timeout = 100ms});
  auto none = start({.ID = "none", .Command = "sleep", .Args = {"0.5"}, .Timeout = -1ns});
  for (auto& p : {own, byDefault}) {
    waitDone(p);
    EXPECT_EQ(p->State(), ProcessState::kFailed);
    EXPECT_EQ(p->ExitCode(), -1);
  }
  // Each token's deadline counts from the record's creation.
  EXPECT_LT(*own->EndTime(), *byDefault->EndTime());
  waitDone(none);
  EXPECT_EQ(none->Summary(), "passed") << "a negative timeout means none";
  (void)m;
}

// RunSync returns the exit code, or stops the child when its context ends.
TEST_F(ManagerTest, RunSync) {
  auto code = pm().RunSync(Context::Background(), shell("sync", "exit 7"));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  auto cut = pm().RunSync(timeout(100ms), {.ID = "cut", .Command = "sleep", .Args = {"1000"}});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrDeadlineExceeded));
  auto rec = pm().Get("cut");
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)->IsDone());
}

// Restart replaces the record: same identity and buffer size, a new child.
TEST_F(ManagerTest, Restart) {
  auto old = start({.ID = "r", .ProjectPath = "/", .Command = "sleep", .Args = {"1000"}, .BufferSize = 1024});
  ASSERT_TRUE(old);
  auto fresh = pm().Restart(Context::Background(), "r");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(*fresh, old);
  EXPECT_TRUE(old->IsDone());
  EXPECT_EQ((*fresh)->State(), ProcessState::kRunning);
  EXPECT_NE((*fresh)->PID(), old->PID());
  EXPECT_EQ((*fresh)->BufferSize(), 1024);
  EXPECT_EQ((*fresh)->Args, old->Args);
  EXPECT_EQ(*pm().Get("r"), *fresh);
  EXPECT_EQ(pm().ActiveCount(), 1);

  // The lifetime limit goes with it: the restarted child is still ended when
  // its limit passes.
  auto limited = start({.ID = "limited", .Command = "sleep", .Args = {"1000"}, .Timeout = 2s});
  ASSERT_TRUE(limited);
  auto again = pm().Restart(Context::Background(), "limited");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Timeout, 2s);
  EXPECT_TRUE((*again)->Done().Wait(timeout(30s)));
}

// The asynchronous forms and OnExit call back on the manager's thread, where
// the blocking forms refuse to run.
TEST_F(ManagerTest, CallbacksOnTheLoop) {
  auto p = start({.ID = "cb", .Command = "sleep", .Args = {"1000"}});
  ASSERT_TRUE(p);
  std::promise<std::string> blocked;
  int exits = 0;
  auto reg = p->OnExit([&] {
    ++exits;
    auto r = pm().StopProcess(Context::Background(), p);
    blocked.set_value(r ? "ran" : r.error().Message());
  });
  std::promise<bool> stopped;
  pm().StopProcessAsync(Context::Background(), p, [&](Result<> r) { stopped.set_value(r.has_value()); });
  EXPECT_TRUE(stopped.get_future().get());
  EXPECT_EQ(blocked.get_future().get(), "process manager: blocking call made on its own event loop");
  EXPECT_EQ(exits, 1);
  // Registering after the end runs the function at once.
  auto late = p->OnExit([&] { ++exits; });
  EXPECT_EQ(exits, 2);
}

// Shutdown with a short deadline kills every running child at once (two with
// one id in two paths among them); then nothing starts any more.
TEST_F(ManagerTest, ShutdownKillsAtOnce) {
  auto& m = pm({.GracefulTimeout = 5s});
  process::testing::TempDir a, b;
  std::vector<std::shared_ptr<ManagedProcess>> procs;
  for (const auto& dir : {a.path(), b.path()}) {
    auto p = start(shell("dev", "trap '' TERM; sleep 1000 & echo up; wait", dir));
    ASSERT_TRUE(p);
    waitOutput(p, "up");
    procs.push_back(p);
  }
  auto finished = start(shell("done", "true"));
  waitDone(finished);

  auto t0 = Clock::now();
  ASSERT_TRUE(m.Shutdown(timeout(2s)));
  EXPECT_LT(Clock::now() - t0, 4s) << "no 5 s grace period";
  for (auto& p : procs) {
    EXPECT_TRUE(p->Done().Fired());
    // Killed members may take a moment to die.
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(p->PID()).empty(); }));
  }
  EXPECT_EQ(finished->Summary(), "passed") << "records in other states are left alone";
  EXPECT_TRUE(m.IsShuttingDown());

  t0 = Clock::now();
  EXPECT_TRUE(m.Shutdown(timeout(2s)));
  EXPECT_LT(Clock::now() - t0, 1s) << "the second call does nothing";
  auto late = m.StartCommand(Context::Background(), shell("late", "true"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrShuttingDown));
  EXPECT_EQ(late.error().Message(), "process manager is shutting down");
  auto reg = m.Register(NewManagedProcess(shell("late2", "true")));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(Is(reg.error(), ErrShuttingDown));
}

// With time to spare, Shutdown stops children gracefully: a child that
// handles SIGTERM's arrival at its group finishes before the deadline.
TEST_F(ManagerTest, ShutdownGraceful) {
  auto& m = pm({.GracefulTimeout = 20s});
  auto p = start(shell("tree", "sleep 1000 & echo up; wait"));
  ASSERT_TRUE(p);
  waitOutput(p, "up");
  auto t0 = Clock::now();
  ASSERT_TRUE(m.Shutdown(timeout(60s)));
  EXPECT_LT(Clock::now() - t0, 10s) << "well within its 20 s grace period";
  // Killed members may take a moment to die.
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(p->PID()).empty(); }));
}

// A detached descendant holding the output pipe keeps the record from
// finishing, but not Shutdown from returning at its deadline; the
// destructor still reaps the leader and finishes the record.
TEST_F(ManagerTest, ShutdownDoesNotWaitForDetachedDescendants) {
  auto& m = pm({});
  auto p = start(shell("detached", "setsid sleep 1000 & echo \"up $!\"; wait"));
  ASSERT_TRUE(p);
  waitOutput(p, "\n");
  int detached = std::stoi(p->Stdout().Data.substr(3));
  int leader = p->PID();
  // "$!" is known before setsid has run: until then it is still ours.
  ASSERT_TRUE(WaitUntil([&] { return getpgid(detached) == detached; }));
  auto t0 = Clock::now();
  (void)m.Shutdown(timeout(1s));
  EXPECT_LT(Clock::now() - t0, 30s) << "the detached sleep holds its pipe for 1000 s";
  EXPECT_FALSE(p->Done().Fired()) << "the detached sleep still holds the pipe";
  pm_.reset();
  EXPECT_TRUE(p->Done().Fired()) << "the manager's end finishes every record";
  EXPECT_FALSE(process::testing::IsAlive(leader));
  EXPECT_TRUE(process::testing::IsAlive(detached)) << "it left the group: no longer ours to stop";
  kill(detached, SIGKILL);
}

// Destroying a manager without Shutdown still stops and reaps everything.
TEST_F(ManagerTest, DestructorStopsEverything) {
  auto p = start(shell("tree", "trap '' TERM; sleep 1000 & sleep 1000 & echo up; wait"));
  ASSERT_TRUE(p);
  waitOutput(p, "up");
  int pgid = p->PID();
  pm_.reset();
  EXPECT_TRUE(p->Done().Fired());
  EXPECT_TRUE(p->IsDone());
  // Killed members may take a moment to die.
  EXPECT_TRUE(WaitUntil([&] { return LiveGroupMembers(pgid).empty(); }));
}

}  // namespace
}  // namespace zelk::process
