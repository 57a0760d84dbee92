// The resilient client: losing the real daemon and starting a new one, and,
// against a scripted peer, the reconnection triggers, the refusal while a
// reconnection runs, a hung daemon and the end states.
#include "internal/daemon/resilient.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/daemon/socket.h"
#include "internal/daemon/test_support.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using testing::DaemonPid;
using testing::FakeServer;
using testing::TempDir;
using testing::WaitUntil;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

Result<> ping(Client& c) { return c.Ping(); }

// What the callbacks saw.
struct Events {
  std::atomic<int> disconnects{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::optional<Error> disconnectError;
  std::string failedError;

  void hook(ResilientClientConfig& cfg) {
    cfg.OnDisconnect = [this](const Error& err) {
      std::lock_guard lock(mu);
      disconnectError = err;
      ++disconnects;
    };
    cfg.OnReconnectFailed = [this](const Error& err) {
      std::lock_guard lock(mu);
      failedError = err.Message();
      ++failures;
    };
    cfg.OnReconnect = [this](Client&) -> Result<> {
      ++reconnects;
      return {};
    };
  }
  Error lastDisconnect() {
    std::lock_guard lock(mu);
    return disconnectError.value_or(Error("none"));
  }
  std::string lastDisconnectError() { return lastDisconnect().Message(); }
};

// A scripted peer stands in for the daemon; "/bin/false" as the daemon
// executable makes sure that nothing real is started by mistake.
ResilientClientConfig fakeConfig(const std::string& socket) {
  ResilientClientConfig cfg = DefaultResilientClientConfig();
  cfg.AutoStartConfig.SocketPath = socket;
  cfg.AutoStartConfig.DaemonPath = "/bin/false";
  cfg.AutoStartConfig.StartTimeout = 300ms;
  cfg.HeartbeatInterval = 0s;
  cfg.ReconnectBackoffMin = 10ms;
  return cfg;
}

FakeServer::Answer pong(int, const std::string& message) {
  if (message == "PING") return {"PONG;;"};
  return {protocol::FormatJSON("{}")};
}

// Killing the daemon (its socket and PID file left behind) is noticed by
// the heartbeat, or without heartbeat by the next failing operation; a new
// daemon is started, OnReconnect runs once with a working client, and
// operations succeed again.
TEST(ResilientClient, ReconnectsAfterDaemonKilled) {
  std::string bin = testing::ZelkBin();
  if (bin.empty()) GTEST_SKIP() << "ZELK_BIN is not set to the zelk executable; run through ctest";
  for (bool heartbeat : {true, false}) {
    SCOPED_TRACE(heartbeat ? "heartbeat" : "no heartbeat");
    TempDir dir;
    std::string socket = dir.file("d.sock");
    testing::DaemonReaper reaper({socket});
    Events events;
    std::atomic<bool> callbackPinged{false};
    ResilientClientConfig cfg = DefaultResilientClientConfig();
    cfg.AutoStartConfig.SocketPath = socket;
    cfg.AutoStartConfig.DaemonPath = bin;
    cfg.HeartbeatInterval = heartbeat ? 100ms : 0ms;
    cfg.HeartbeatTimeout = 1s;
    cfg.ReconnectBackoffMin = 50ms;
    events.hook(cfg);
    cfg.OnReconnect = [&](Client& c) -> Result<> {
      callbackPinged = c.Ping().has_value();
      ++events.reconnects;
      return {};
    };

    auto rc = NewResilientClient(cfg);
    ASSERT_TRUE(rc->Connect());
    EXPECT_TRUE(rc->IsConnected());
    ASSERT_TRUE(rc->WithClient(ping));
    pid_t old = DaemonPid(socket);
    ASSERT_TRUE(alive(old));
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !alive(old); }));

    if (!heartbeat) {
      auto r = rc->WithClient(ping);
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsConnectionError(r.error())) << r.error().Message();
    }
    ASSERT_TRUE(WaitUntil([&] { return events.reconnects == 1 && !rc->IsReconnecting(); }, 20s));
    EXPECT_TRUE(rc->IsConnected());
    EXPECT_TRUE(callbackPinged);
    auto r = rc->WithClient(ping);
    EXPECT_TRUE(r) << r.error().Message();
    pid_t fresh = DaemonPid(socket);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(alive(fresh));
    EXPECT_TRUE(WaitUntil([&] { return events.disconnects == 1; }));
    EXPECT_TRUE(IsConnectionError(events.lastDisconnect())) << events.lastDisconnectError();
    auto stats = rc->Stats();
    EXPECT_EQ(stats.ReconnectCount, 1);
    EXPECT_GE(stats.LastConnect, stats.LastDisconnect);
    EXPECT_GT(stats.LastDisconnect.time_since_epoch().count(), 0);

    ASSERT_TRUE(rc->Close());
    ASSERT_TRUE(StopDaemon(socket));
    EXPECT_TRUE(WaitUntil([&] { return !IsDaemonRunning(socket) && !alive(fresh); }));
    EXPECT_EQ(events.reconnects, 1);
  }
}

// A daemon refusal never reconnects, even when its text speaks of sockets;
// a connection that breaks does, and while the reconnection runs,
// operations are refused at once with "client is reconnecting".
TEST(ResilientClient, ReconnectsOnLostConnectionOnlyAndRefusesMeanwhile) {
  TempDir dir;
  std::string socket = dir.file("f.sock");
  std::atomic<int> overlaySets{0};
  FakeServer server(socket, [&](int conn, const std::string& message) -> FakeServer::Answer {
    if (message == "PING") return {"PONG;;"};
    if (message.starts_with("PROXY STOP")) return {"ERR not_found web;;"};
    if (message.starts_with("OVERLAY SET") && conn == 1) {
      if (++overlaySets == 1) return {"ERR invalid_args endpoint must be a Unix socket path, socket write failed;;"};
      return {"", true};  // the connection breaks mid-request
    }
    return {protocol::FormatJSON(R"({"proxies_updated":0,"socket_path":"/tmp/o.sock"})")};
  });
  ASSERT_TRUE(server.ok());
  Events events;
  auto [gate, open] = Context::WithCancel(Context::Background());
  std::atomic<bool> inCallback{false};
  ResilientClientConfig cfg = fakeConfig(socket);
  events.hook(cfg);
  cfg.OnReconnect = [&, gate = gate](Client&) -> Result<> {
    inCallback = true;
    gate.WaitFor(10s);
    ++events.reconnects;
    return {};
  };
  auto rc = NewResilientClient(cfg);
  ASSERT_TRUE(rc->Connect());

  auto notFound = rc->WithClient([](Client& c) { return c.ProxyStop("web"); });
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Message(), "daemon error: [not_found] web");
  EXPECT_FALSE(rc->IsReconnecting());
  EXPECT_TRUE(rc->WithClient(ping));

  auto refusal = rc->OverlaySet("/tmp/o.sock");
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().Message(),
            "daemon error: [invalid_args] endpoint must be a Unix socket path, socket write failed");
  EXPECT_TRUE(Is(refusal.error(), ErrServerError));
  EXPECT_FALSE(rc->IsReconnecting());
  EXPECT_TRUE(rc->WithClient(ping));
  EXPECT_EQ(events.disconnects, 0);

  auto lost = rc->OverlaySet("/tmp/o.sock");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "failed to read response: EOF");
  EXPECT_FALSE(Is(lost.error(), ErrServerError));
  ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
  EXPECT_TRUE(rc->IsReconnecting());
  auto refused = rc->WithClient(ping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "client is reconnecting");
  EXPECT_TRUE(Is(refused.error(), ErrReconnecting));
  auto refusedActivity = rc->BroadcastActivity(true, {});
  ASSERT_FALSE(refusedActivity);
  EXPECT_TRUE(Is(refusedActivity.error(), ErrReconnecting));

  open();
  ASSERT_TRUE(WaitUntil([&] { return !rc->IsReconnecting(); }));
  auto set = rc->OverlaySet("/tmp/o.sock");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->SocketPath, "/tmp/o.sock");
  EXPECT_TRUE(rc->BroadcastActivity(false, {"web"}));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(events.reconnects, 1);
  EXPECT_TRUE(WaitUntil([&] { return events.disconnects == 1; }));
  EXPECT_EQ(events.lastDisconnectError(), "failed to read response: EOF");
}

// A daemon that accepts but never answers fails three heartbeats; the
// reconnection closes the hung connection (cutting short the ping blocked on
// it) and connects anew.
TEST(ResilientClient, HungDaemonDetectedByHeartbeat) {
  TempDir dir;
  std::string socket = dir.file("f.sock");
  FakeServer server(socket, [](int conn, const std::string& message) -> FakeServer::Answer {
    if (conn == 1) return {};
    return pong(conn, message);
  });
  ASSERT_TRUE(server.ok());
  Events events;
  ResilientClientConfig cfg = fakeConfig(socket);
  cfg.HeartbeatInterval = 100ms;
  cfg.HeartbeatTimeout = 100ms;
  events.hook(cfg);
  auto rc = NewResilientClient(cfg);
  ASSERT_TRUE(rc->Connect());
  ASSERT_TRUE(WaitUntil([&] { return events.reconnects == 1 && !rc->IsReconnecting(); }));
  EXPECT_TRUE(WaitUntil([&] { return events.disconnects == 1; }));
  EXPECT_EQ(events.lastDisconnectError(), "heartbeat timeout");
  EXPECT_TRUE(rc->WithClient(ping));
  EXPECT_EQ(server.Accepted(), 2);
}

// A request that keeps the connection longer than several heartbeats (a
// proxy stop waiting for its pages, a foreground run) is not taken for a hung
// daemon: the heartbeat leaves a busy connection alone instead of queueing
// pings behind the request and reconnecting, which cut the request short
// with "failed to read response: EOF".
TEST(ResilientClient, LongRequestIsNotTakenForAHungDaemon) {
  TempDir dir;
  std::string socket = dir.file("f.sock");
  std::atomic<int> pings{0};
  FakeServer server(socket, [&](int conn, const std::string& message) -> FakeServer::Answer {
    if (message.starts_with("PROXY STOP")) {
      // Longer than the heartbeat takes to give up on a daemon that does
      // not answer (three ticks of interval and timeout).
      std::this_thread::sleep_for(2s);
      return {protocol::FormatOK("stopped")};
    }
    if (message == "PING") ++pings;
    return pong(conn, message);
  });
  ASSERT_TRUE(server.ok());
  Events events;
  ResilientClientConfig cfg = fakeConfig(socket);
  // A ping's answer has ample time (a loaded machine may be slow to give
  // it); the request outlasts three of them all the same.
  cfg.HeartbeatInterval = 20ms;
  cfg.HeartbeatTimeout = 250ms;
  events.hook(cfg);
  auto rc = NewResilientClient(cfg);
  ASSERT_TRUE(rc->Connect());
  auto stopped = rc->WithClient([](Client& c) { return c.ProxyStop("web"); });
  EXPECT_TRUE(stopped) << stopped.error().Message();
  // The heartbeat goes on once the connection is free again.
  EXPECT_TRUE(WaitUntil([&] { return pings.load() >= 2; }));
  EXPECT_EQ(events.disconnects, 0);
  EXPECT_EQ(server.Accepted(), 1);
}

// With a finite attempt limit and no daemon to be had, OnReconnectFailed
// gets the last error once and the client stays disconnected: the heartbeat
// does not start new rounds.
TEST(ResilientClient, GivesUpAfterMaxReconnectAttempts) {
  TempDir dir;
  std::string socket = dir.file("f.sock");
  FakeServer server(socket, pong);
  ASSERT_TRUE(server.ok());
  Events events;
  ResilientClientConfig cfg = fakeConfig(socket);
  cfg.AutoStartConfig.DaemonPath = "/bin/true";  // starts, never listens
  cfg.AutoStartConfig.StartTimeout = 150ms;
  cfg.MaxReconnectAttempts = 2;
  cfg.HeartbeatInterval = 50ms;
  cfg.HeartbeatTimeout = 50ms;
  events.hook(cfg);
  auto rc = NewResilientClient(cfg);
  ASSERT_TRUE(rc->Connect());
  server.Stop();

  auto r = rc->WithClient(ping);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionError(r.error())) << r.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return events.failures == 1 && !rc->IsReconnecting(); }));
  {
    std::lock_guard lock(events.mu);
    EXPECT_EQ(events.failedError, "timeout waiting for daemon to start");
  }
  // Several heartbeat periods pass without a new round.
  EXPECT_FALSE(WaitUntil([&] { return rc->IsReconnecting() || events.failures > 1; }, 500ms));
  EXPECT_EQ(events.reconnects, 0);
  EXPECT_FALSE(rc->IsConnected());
  auto after = rc->WithClient(ping);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "not connected to daemon");
}

// A failed first Connect leaves the client disconnected without retries;
// after Close (twice is fine) everything answers "client has been shut down".
TEST(ResilientClient, FailedConnectAndClose) {
  TempDir dir;
  ResilientClientConfig cfg = fakeConfig(dir.file("none.sock"));
  cfg.AutoStartConfig.DaemonPath = dir.file("no-such-zelk");
  cfg.HeartbeatInterval = 50ms;
  Events events;
  events.hook(cfg);
  auto rc = NewResilientClient(cfg);
  auto r = rc->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to start daemon: failed to start daemon process: no such file or directory");
  EXPECT_FALSE(rc->IsConnected());
  auto none = rc->WithClient(ping);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotConnected));
  EXPECT_FALSE(rc->IsReconnecting());

  std::string socket = dir.file("f.sock");
  FakeServer server(socket, pong);
  ASSERT_TRUE(server.ok());
  auto live = NewResilientClient(fakeConfig(socket));
  ASSERT_TRUE(live->Connect());
  EXPECT_TRUE(live->WithClient(ping));
  EXPECT_TRUE(live->Close());
  EXPECT_TRUE(live->Close());
  EXPECT_FALSE(live->IsConnected());
  for (auto result : {live->WithClient(ping), live->Connect(), live->BroadcastActivity(true, {})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "client has been shut down");
    EXPECT_TRUE(Is(result.error(), ErrShutdown));
  }
  EXPECT_EQ(events.disconnects, 0);
}

// What counts as a lost connection is decided by identity: the transport
// failures do, whatever their texts; refusals and texts alone do not, even
// when they speak of sockets, EOF or broken pipes.
TEST(ResilientClient, ConnectionErrors) {
  struct Case {
    Error err;
    bool lost;
  };
  const Case cases[] = {
      {Error(ErrNotConnected), true},
      {Error(ErrSocketNotFound), true},
      {Wrap("failed to read response: %w", Error(ErrEOF)), true},
      {Wrap("failed to read response: %w", Error(protocol::ErrUnexpectedEOF, "unexpected EOF, missing terminator")),
       true},
      {Wrap("failed to send command: %w", ErrnoError(EPIPE)), true},
      {Wrap("failed to connect: %w", ErrnoError(ECONNREFUSED)), true},
      {Wrap("read: %w", ErrnoError(ECONNRESET)), true},
      {Error::WithCause("request cut short: context canceled", {Error(ErrCanceled), Error(ErrConnectionLost)}), true},
      {NewDaemonError("internal", "Socket gone"), false},
      {NewDaemonError("invalid_args", "endpoint must be a Unix socket path (starting with /)"), false},
      {NewDaemonError("internal", "unexpected EOF: broken pipe, connection reset, network down"), false},
      {Error("failed to send command: Broken Pipe"), false},
      {Error("dial: no such file or directory"), false},
      {Error("network is unreachable"), false},
      {Error("heartbeat timeout"), false},
      {Error(ErrInvalidArgument, "invalid argument \"/tmp/my socket\": contains white space"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err.Message());
    EXPECT_EQ(IsConnectionError(tc.err), tc.lost);
  }
}

}  // namespace
}  // namespace zelk::daemon
