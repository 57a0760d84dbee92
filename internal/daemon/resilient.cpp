#include "internal/daemon/resilient.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/base/log.h"
#include "internal/base/thread_group.h"
#include "internal/daemon/socket.h"

namespace zelk::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::system_clock::time_point fromNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Failures in a row after which the heartbeat gives the connection up.
constexpr int kHeartbeatFailures = 3;

}  // namespace

struct ResilientClient::State {
  explicit State(ResilientClientConfig cfg) : config(std::move(cfg)) {
    std::tie(shutdownCtx, shutdownCancel) = Context::WithCancel(Context::Background());
  }

  // Runs fn in a thread of the client's group, which the destructor joins.
  Result<> spawn(std::function<void()> fn) {
    auto started = tasks.Go(std::move(fn));
    if (!started) Logf("Resilient client: {}", started.error());
    return started;
  }

  std::shared_ptr<Client> current() const {
    std::shared_lock lock(clientMu);
    return client;
  }

  void startHeartbeat() {
    if (config.HeartbeatInterval <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(heartbeatMu);
    if (heartbeatCancel) heartbeatCancel();
    // Derived from the shutdown token, so Close ends it whatever the order.
    auto [ctx, cancel] = Context::WithCancel(shutdownCtx);
    heartbeatCancel = cancel;
    (void)spawn([this, ctx] { heartbeatLoop(ctx); });  // logged; no heartbeat then
  }

  void stopHeartbeat() {
    std::lock_guard lock(heartbeatMu);
    if (heartbeatCancel) heartbeatCancel();
  }

  // A heartbeat's ping, from its sending until its answer is taken; each
  // heartbeat loop keeps its own.
  struct PingSlot {
    std::shared_ptr<Client> client;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<>> result;
  };

  void heartbeatLoop(const Context& ctx) {
    std::shared_ptr<PingSlot> pending;
    int failures = 0;
    auto tick = Clock::now();
    for (;;) {
      tick += config.HeartbeatInterval;
      if (auto now = Clock::now(); tick < now) tick = now;  // a slow heartbeat skips the ticks it missed
      if (ctx.WaitUntil(tick)) return;
      if (reconnecting.load() || shutdown.load()) continue;
      auto r = heartbeat(pending);
      if (r) {
        failures = 0;
      } else if (++failures >= kHeartbeatFailures) {
        triggerReconnect(r.error());
        failures = 0;
      }
    }
  }

  // One ping with a time limit, run in a thread of the group. It is sent
  // only when the connection is idle: a request in flight speaks for the
  // daemon itself (a bounded one has the client's own timeout, and a
  // foreground RUN may rightly keep the daemon silent for minutes), so a busy
  // connection counts as alive instead of queueing pings that would time out
  // behind it and end in a reconnection that cuts the request short. A ping
  // that is not answered in time stays pending: later ticks wait on it again
  // and count each wait as a failure, so a hung daemon is still given up
  // after kHeartbeatFailures ticks, and no second ping queues behind it.
  Result<> heartbeat(std::shared_ptr<PingSlot>& pendingPing) {
    auto c = current();
    if (!c) return Fail(Error(ErrNotConnected));
    if (!pendingPing || pendingPing->client != c) {
      auto slot = std::make_shared<PingSlot>();
      slot->client = c;
      auto started = spawn([c, slot] {
        auto r = c->PingIfIdle();
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->cv.notify_all();
      });
      if (!started) return Fail(started.error());
      pendingPing = slot;
    }
    auto slot = pendingPing;
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, config.HeartbeatTimeout, [&] { return slot->result.has_value(); })) {
      return Fail(Error("heartbeat timeout"));
    }
    pendingPing.reset();
    if (!*slot->result && Is(slot->result->error(), ErrConnectionBusy)) return {};
    return *slot->result;
  }

  void triggerReconnect(const Error& cause) {
    // After Close a failing operation is expected, not a loss to report.
    if (shutdown.load()) return;
    bool expected = false;
    if (!reconnecting.compare_exchange_strong(expected, true)) return;
    connected.store(false);
    lastDisconnect.store(NowUnixNanos());
    if (config.OnDisconnect) (void)spawn([this, cause] { config.OnDisconnect(cause); });  // logged
    if (!spawn([this] { reconnectLoop(); })) reconnecting.store(false);  // logged; the heartbeat tries again
  }

  void reconnectLoop() {
    auto backoff = config.ReconnectBackoffMin;
    int attempts = 0;
    while (!shutdown.load()) {
      {
        std::unique_lock lock(clientMu);
        if (client) (void)client->Close();
        client.reset();
      }
      auto fresh = EnsureDaemonRunningContext(config.AutoStartConfig, shutdownCtx);
      if (fresh) {
        std::shared_ptr<Client> c(std::move(*fresh));
        {
          std::unique_lock lock(clientMu);
          // Close may have run meanwhile; it must not be undone.
          if (shutdown.load()) {
            (void)c->Close();
            break;
          }
          client = c;
        }
        connected.store(true);
        reconnectCount.fetch_add(1);
        lastConnect.store(NowUnixNanos());
        if (config.OnReconnect) (void)config.OnReconnect(*c);
        startHeartbeat();
        break;
      }
      if (shutdown.load()) break;
      ++attempts;
      if (config.MaxReconnectAttempts > 0 && attempts >= config.MaxReconnectAttempts) {
        // Disconnected for good: the old heartbeat, finding no client, would
        // otherwise start a new round of attempts every few ticks.
        stopHeartbeat();
        if (config.OnReconnectFailed) config.OnReconnectFailed(fresh.error());
        break;
      }
      // Close cuts the pause short; the loop then sees the shutdown.
      shutdownCtx.WaitFor(backoff);
      backoff = std::min(backoff * 2, config.ReconnectBackoffMax);
    }
    reconnecting.store(false);
  }

  ResilientClientConfig config;
  mutable std::shared_mutex clientMu;
  std::shared_ptr<Client> client;
  std::atomic<bool> connected{false};
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> shutdown{false};
  std::atomic<int64_t> reconnectCount{0};
  std::atomic<int64_t> lastConnect{0};     // Unix nanoseconds, 0 when never
  std::atomic<int64_t> lastDisconnect{0};  // Unix nanoseconds, 0 when never

  std::mutex heartbeatMu;
  Context::CancelFunc heartbeatCancel;
  // Cancelled by Close: ends the heartbeat, backoff pauses and the wait for
  // a starting daemon.
  Context shutdownCtx;
  Context::CancelFunc shutdownCancel;
  ThreadGroup tasks;  // every task above; joined by the destructor
};

bool IsConnectionError(const Error& err) {
  // A refusal came from a daemon that answered, and a word refused before
  // sending never reached it: whatever their texts say, the connection is
  // fine.
  if (Is(err, ErrServerError) || Is(err, ErrInvalidArgument)) return false;
  for (const ErrorId* lost : {&ErrNotConnected, &ErrSocketNotFound, &ErrConnectionRefused, &ErrConnectionLost, &ErrEOF,
                              &protocol::ErrUnexpectedEOF}) {
    if (Is(err, *lost)) return true;
  }
  return false;
}

ResilientClientConfig DefaultResilientClientConfig() {
  ResilientClientConfig config;
  config.AutoStartConfig = DefaultAutoStartConfig();
  return config;
}

ResilientClient::ResilientClient(ResilientClientConfig config)
    : state_(std::make_shared<State>(std::move(config))) {}

ResilientClient::~ResilientClient() {
  (void)Close();
  state_->tasks.Wait();
}

std::unique_ptr<ResilientClient> NewResilientClient(ResilientClientConfig config) {
  return std::make_unique<ResilientClient>(std::move(config));
}

Result<> ResilientClient::Connect() {
  auto& s = *state_;
  if (s.shutdown.load()) return Fail(Error(ErrShutdown));
  {
    std::unique_lock lock(s.clientMu);
    auto fresh = EnsureDaemonRunningContext(s.config.AutoStartConfig, s.shutdownCtx);
    if (!fresh) return Fail(fresh.error());
    if (s.client) (void)s.client->Close();
    s.client = std::shared_ptr<Client>(std::move(*fresh));
    s.connected.store(true);
    s.lastConnect.store(NowUnixNanos());
  }
  s.startHeartbeat();
  return {};
}

Result<> ResilientClient::Close() {
  auto& s = *state_;
  bool expected = false;
  if (!s.shutdown.compare_exchange_strong(expected, true)) return {};
  s.shutdownCancel();
  s.stopHeartbeat();
  std::unique_lock lock(s.clientMu);
  s.connected.store(false);
  if (!s.client) return {};
  auto r = s.client->Close();
  s.client.reset();
  return r;
}

Result<> ResilientClient::WithClient(const std::function<Result<>(Client&)>& op) {
  auto& s = *state_;
  if (s.shutdown.load()) return Fail(Error(ErrShutdown));
  if (s.reconnecting.load()) return Fail(Error(ErrReconnecting));
  auto c = s.current();
  if (!c) return Fail(Error(ErrNotConnected));
  auto r = op(*c);
  if (!r && IsConnectionError(r.error())) s.triggerReconnect(r.error());
  return r;
}

Result<protocol::OverlaySetReply> ResilientClient::OverlaySet(const std::string& endpoint) {
  protocol::OverlaySetReply result;
  auto r = WithClient([&](Client& c) -> Result<> {
    auto reply = c.OverlaySet(endpoint);
    if (!reply) return Fail(reply.error());
    result = std::move(*reply);
    return {};
  });
  if (!r) return Fail(r.error());
  return result;
}

Result<> ResilientClient::BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs) {
  return WithClient([&](Client& c) { return c.BroadcastActivity(active, proxyIDs); });
}

bool ResilientClient::IsConnected() const { return state_->connected.load(); }

bool ResilientClient::IsReconnecting() const { return state_->reconnecting.load(); }

ResilientClientStats ResilientClient::Stats() const {
  auto& s = *state_;
  ResilientClientStats stats;
  stats.Connected = s.connected.load();
  stats.Reconnecting = s.reconnecting.load();
  stats.ReconnectCount = s.reconnectCount.load();
  stats.LastConnect = fromNanos(s.lastConnect.load());
  stats.LastDisconnect = fromNanos(s.lastDisconnect.load());
  return stats;
}

}  // namespace zelk::daemon
