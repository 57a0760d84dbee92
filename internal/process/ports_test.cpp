// Port-conflict recovery with real listeners on real ports: recognising the
// conflict in a child's output, finding the listener through lsof or ss,
// sparing managed processes and mere clients, and the retry.
#include "internal/process/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "internal/process/manager.h"
#include "internal/process/process_test_util.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;
using process::testing::IsAlive;
using process::testing::SelfExe;
using process::testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Which port each kind of message names.
TEST(DetectPortConflict, Messages) {
  const std::pair<const char*, int> cases[] = {
      {"Error: listen EADDRINUSE: address already in use :::3000", 3000},
      {"Error: listen EADDRINUSE: address already in use 127.0.0.1:5173\n    at Server.setupListenHandle", 5173},
      {"listen tcp :8080: bind: address already in use", 8080},
      {"2024/01/01 listen tcp :9090: bind: address already in use", 9090},
      {"OSError: [Errno 98] Address already in use: port 8000", 8000},
      {"[Errno 98] Address already in use (port 4567)", 4567},
      {"address already in use :0", 0},
      {"address already in use :70000", 0},
      {"EADDRINUSE :99999999999999999999", 0},
      {"Error: EADDRINUSE without a port", 0},
      {"all good, listening on :3000", 0},
      {"", 0},
  };
  for (auto [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DetectPortConflict(text), port);
  }
  // Bytes that are not UTF-8 do not hide a conflict.
  EXPECT_EQ(DetectPortConflict("\xff\xfe EADDRINUSE \xc3 :4000"), 4000);
}

// lsof's terse output: one pid per line, anything else skipped.
TEST(ParsePIDLines, Lines) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"", {}},
      {"123\n456\n", {123, 456}},
      {"  12  \n\n\tabc\n7x\n-5\n0\n", {12, 7}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsePIDLines(text), want);
  }
}

// ss's table: only listeners whose local address ends in exactly the port.
TEST(ParseSsPIDs, Table) {
  const char* table =
      "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
      "LISTEN 0      511          0.0.0.0:8080      0.0.0.0:*    users:((\"node\",pid=111,fd=20))\n"
      "LISTEN 0      511             [::]:80           [::]:*    "
      "users:((\"nginx\",pid=222,fd=6),(\"nginx\",pid=223,fd=6))\n"
      "LISTEN 0      4096       127.0.0.1:80      0.0.0.0:*\n"
      "LISTEN 0      4096    127.0.0.1:3080      0.0.0.0:*    users:((\"x\",pid=333,fd=3))\n"
      "LISTEN 0      4096    127.0.0.1:80        0.0.0.0:*    users:((\"x\",pid=444\n";
  EXPECT_THAT(ParseSsPIDs(table, 80), ElementsAre(222, 223));
  EXPECT_THAT(ParseSsPIDs(table, 8080), ElementsAre(111));
  EXPECT_THAT(ParseSsPIDs(table, 3000), IsEmpty());
}

// A directory whose only programs are the lookup tools named, to run the
// manager with one tool, the other or neither on $PATH.
class ToolPath {
 public:
  explicit ToolPath(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + t, dir_.file(t));
    }
    env_.emplace("PATH", dir_.path());
  }

 private:
  process::testing::TempDir dir_;
  std::optional<process::testing::ScopedEnv> env_;
};

ProcessConfig serve(std::string id, int port, std::string dir = "/") {
  return {.ID = std::move(id),
          .ProjectPath = std::move(dir),
          .Command = SelfExe(),
          .Args = {"--helper", "serve", std::to_string(port)}};
}

class PortTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* m : {&pm_, &outside_}) {
      if (*m) {
        EXPECT_TRUE((*m)->Shutdown(Context::WithTimeout(Context::Background(), 5s).first));
        m->reset();
      }
    }
    EXPECT_THAT(process::testing::ZombieChildren(), IsEmpty());
  }
  ProcessManager& pm() {
    if (!pm_) pm_ = NewProcessManager({});
    return *pm_;
  }
  // A listener that our manager does not know: started by a manager of its
  // own, as if by another program. Returns it and its port.
  std::pair<std::shared_ptr<ManagedProcess>, int> outsideListener() {
    if (!outside_) outside_ = NewProcessManager({});
    auto p = outside_->StartCommand(Context::Background(), serve("outside", 0));
    EXPECT_TRUE(p);
    return {*p, waitListening(*p)};
  }
  static int waitListening(const std::shared_ptr<ManagedProcess>& p) {
    EXPECT_TRUE(WaitUntil([&] { return p->Stdout().Data.ends_with("\n") || p->IsDone(); }));
    auto out = p->Stdout().Data;
    EXPECT_TRUE(out.starts_with("listening on ")) << out << p->Stderr().Data;
    return out.starts_with("listening on ") ? std::stoi(out.substr(13)) : 0;
  }

  std::unique_ptr<ProcessManager> pm_;
  std::unique_ptr<ProcessManager> outside_;
};

// Only the listener is signalled, found by either tool; a client connected
// to the port is left alone; a free port signals nobody.
TEST_F(PortTest, KillProcessByPortFindsOnlyTheListener) {
  for (const char* tool : {"lsof", "ss"}) {
    SCOPED_TRACE(tool);
    ToolPath path({tool});
    auto [holder, port] = outsideListener();
    ASSERT_GT(port, 0);
    auto client =
        outside_->StartCommand(Context::Background(), {.ID = std::string("client-") + tool,
                                                       .Command = SelfExe(),
                                                       .Args = {"--helper", "connect", std::to_string(port)}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitUntil([&] { return (*client)->Stdout().Data == "connected\n"; }));

    auto killed = pm().KillProcessByPort(Context::Background(), port);
    ASSERT_TRUE(killed);
    EXPECT_THAT(*killed, ElementsAre(holder->PID()));
    ASSERT_TRUE(holder->Done().Wait(Context::WithTimeout(Context::Background(), 5s).first));
    EXPECT_TRUE(IsAlive((*client)->PID()));
    EXPECT_TRUE(outside_->StopProcess(Context::Background(), *client));
    outside_->RemoveByPath("outside", "/");

    auto none = pm().KillProcessByPort(Context::Background(), port);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }
}

// A dev server that dies on a port held by an outside process: the holder is
// killed and the server started again, which now listens.
TEST_F(PortTest, ConflictClearedAndRetried) {
  auto [holder, port] = outsideListener();
  ASSERT_GT(port, 0);
  auto r = pm().StartOrReuse(Context::Background(), serve("dev", port));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->PortRetried);
  EXPECT_THAT(r->PortsCleared, ElementsAre(port));
  EXPECT_EQ(r->PortError, "");
  EXPECT_FALSE(r->Reused);
  EXPECT_TRUE(holder->Done().Fired());
  ASSERT_TRUE(r->Process);
  EXPECT_EQ(waitListening(r->Process), port);
  EXPECT_EQ(*pm().GetByPath("dev", "/"), r->Process);
  EXPECT_EQ(pm().ActiveCount(), 1) << "the failed first try was removed";
}

// Holders that belong to managed processes are never killed: the leader of a
// record, or a descendant in its group (npm -> node).
TEST_F(PortTest, ManagedHolderIsSpared) {
  struct Case {
    const char* name;
    bool viaShell;
  };
  for (auto [name, viaShell] : {Case{"leader", false}, Case{"descendant", true}}) {
    SCOPED_TRACE(name);
    auto cfg = serve(std::string("holder-") + name, 0);
    if (viaShell) {
      cfg.Args.insert(cfg.Args.begin(), {"-c", "\"$0\" \"$@\"; exit 0", cfg.Command});
      cfg.Command = "sh";
    }
    auto holder = pm().StartCommand(Context::Background(), cfg);
    ASSERT_TRUE(holder);
    int port = waitListening(*holder);
    ASSERT_GT(port, 0);
    auto r = pm().StartOrReuse(Context::Background(), serve(std::string("dev-") + name, port));
    ASSERT_TRUE(r);
    EXPECT_THAT(r->PortError, ::testing::MatchesRegex(fmt::format(
                                  R"(port {} is in use by managed process "holder-{}" \(PID [0-9]+\))", port, name)));
    if (!viaShell) {
      EXPECT_THAT(r->PortError, ::testing::EndsWith(fmt::format("(PID {})", (*holder)->PID())));
    }
    EXPECT_FALSE(r->PortRetried);
    EXPECT_EQ(r->Process->Summary(), "failed (exit 1)");
    EXPECT_TRUE((*holder)->IsRunning());
    EXPECT_TRUE(pm().StopProcess(Context::Background(), *holder));
  }
}

// With neither lookup tool installed the conflict is reported, not solved.
TEST_F(PortTest, NoLookupTools) {
  auto [holder, port] = outsideListener();
  ASSERT_GT(port, 0);
  ToolPath path({});
  auto r = pm().StartOrReuse(Context::Background(), serve("dev", port));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PortError, fmt::format("port {} conflict detected but blocking process not found", port));
  EXPECT_EQ(r->Process->State(), ProcessState::kFailed);
  EXPECT_TRUE(holder->IsRunning());
  auto killed = pm().KillProcessByPort(Context::Background(), port);
  ASSERT_TRUE(killed);
  EXPECT_THAT(*killed, IsEmpty());
}

// Reuse of live records, removal of finished ones, and plain outcomes that
// need no port analysis.
TEST_F(PortTest, ReuseAndClean) {
  auto& m = pm();
  auto first =
      m.StartOrReuse(Context::Background(), {.ID = "app", .ProjectPath = "/", .Command = "sleep", .Args = {"1000"}});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Reused || first->Cleaned);
  EXPECT_EQ(first->Process->State(), ProcessState::kRunning) << "still running after the 1.5 s watch";

  auto again = m.StartOrReuse(Context::Background(), {.ID = "app", .ProjectPath = "/", .Command = "other-command"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Reused);
  EXPECT_EQ(again->Process, first->Process);
  EXPECT_EQ(m.TotalStarted(), 1);

  ASSERT_TRUE(m.StopProcess(Context::Background(), first->Process));
  auto clean = m.StartOrReuse(Context::Background(), {.ID = "app", .ProjectPath = "/", .Command = "true"});
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->Cleaned);
  EXPECT_FALSE(clean->Reused);
  EXPECT_EQ(clean->Process->Summary(), "passed") << "an exit within the watch is returned as it is";

  auto plain =
      m.StartOrReuse(Context::Background(), {.ID = "bad", .Command = "sh", .Args = {"-c", "echo boom >&2; exit 2"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Process->Summary(), "failed (exit 2)");
  EXPECT_EQ(plain->PortError, "");

  auto missing = m.StartOrReuse(Context::Background(), {.ID = "missing", .Command = "zelk-no-such-command"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            R"(failed to start process missing: exec: "zelk-no-such-command": executable file not found in $PATH)");
}

// The caller's context ending during the watch stops the new child.
TEST_F(PortTest, ContextEndsDuringWatch) {
  auto r = pm().StartOrReuse(Context::WithTimeout(Context::Background(), 200ms).first,
                             {.ID = "slow", .Command = "sh", .Args = {"-c", "sleep 1000 & wait"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  auto rec = pm().Get("slow");
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->Done().Wait(Context::WithTimeout(Context::Background(), 5s).first));
  // Killed members may take a moment to die.
  EXPECT_TRUE(process::testing::WaitUntil([&] { return process::testing::LiveGroupMembers((*rec)->PID()).empty(); }));
}

// The asynchronous form delivers the same result on the manager's thread;
// after shutdown it reports the refusal.
TEST_F(PortTest, AsyncAndShutdown) {
  std::promise<Result<StartOrReuseResult>> got;
  pm().StartOrReuseAsync(Context::Background(), {.ID = "quick", .Command = "true"},
                         [&](Result<StartOrReuseResult> r) { got.set_value(std::move(r)); });
  auto r = got.get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Process->Summary(), "passed");

  ASSERT_TRUE(pm().Shutdown(Context::WithTimeout(Context::Background(), 2s).first));
  auto refused = pm().StartOrReuse(Context::Background(), {.ID = "late", .Command = "true"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrShuttingDown));
}

}  // namespace
}  // namespace zelk::process
