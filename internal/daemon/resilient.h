// ResilientClient keeps a long-running caller (the PTY wrapper) connected to
// the daemon: a heartbeat notices a daemon that died or hangs, and a failed
// operation whose error is a lost connection (IsConnectionError) does too;
// either starts a reconnection with exponential backoff that starts a new
// daemon when the old one is gone. The owner hears of it through callbacks.
//
// Operations go through WithClient, which never makes a caller wait for a
// reconnection: it answers ErrReconnecting at once. Destroying the client
// closes it and waits for its background tasks (a reconnection attempt can
// take up to the start timeout), so callbacks never run after destruction;
// do not destroy it from inside one of its callbacks.
//
// Threads: the client's work is blocking daemon-client calls, so each
// background task (the heartbeat loop, each heartbeat ping, the reconnection
// loop, each OnDisconnect call) runs on a thread of the client's ThreadGroup,
// and the destructor joins them all after Close has cut short any request
// in flight. A ping that outlasts HeartbeatTimeout is no longer waited for
// by the heartbeat, but still by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/client.h"

namespace zelk::daemon {

inline constexpr ErrorId ErrReconnecting{"client is reconnecting"};
inline constexpr ErrorId ErrShutdown{"client has been shut down"};

// Called with the new client after each successful reconnection, in the
// reconnection task; its error is ignored.
using ReconnectCallback = std::function<Result<>(Client&)>;

struct ResilientClientConfig {
  daemon::AutoStartConfig AutoStartConfig;
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(10);  // 0 or less: no heartbeat
  std::chrono::nanoseconds HeartbeatTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ReconnectBackoffMin = std::chrono::milliseconds(100);
  std::chrono::nanoseconds ReconnectBackoffMax = std::chrono::seconds(30);
  int MaxReconnectAttempts = 0;  // 0: no limit
  ReconnectCallback OnReconnect;
  // Runs in a task of its own with the error that caused the loss.
  std::function<void(const Error&)> OnDisconnect;
  // Runs in the reconnection task with the last connection error, when
  // MaxReconnectAttempts ran out.
  std::function<void(const Error&)> OnReconnectFailed;
};

// The defaults above with the AutoStartConfig of DefaultAutoStartConfig().
ResilientClientConfig DefaultResilientClientConfig();

struct ResilientClientStats {
  bool Connected = false;
  bool Reconnecting = false;
  int64_t ReconnectCount = 0;  // successful reconnections
  std::chrono::system_clock::time_point LastConnect;     // epoch when never
  std::chrono::system_clock::time_point LastDisconnect;  // epoch when never
};

// Whether an operation's error means the connection to the daemon is lost,
// decided by identity only: ErrNotConnected, ErrSocketNotFound,
// ErrConnectionRefused, ErrConnectionLost, ErrEOF or the protocol's
// ErrUnexpectedEOF anywhere in its chain. A daemon refusal (ErrServerError)
// and a word refused before sending (ErrInvalidArgument) never are, whatever
// their texts contain.
bool IsConnectionError(const Error& err);

class ResilientClient {
 public:
  explicit ResilientClient(ResilientClientConfig config);
  ~ResilientClient();
  ResilientClient(const ResilientClient&) = delete;
  ResilientClient& operator=(const ResilientClient&) = delete;

  // Connects through EnsureDaemonRunning and starts the heartbeat. A failure
  // leaves the client disconnected, without heartbeat or reconnection.
  Result<> Connect();
  // The first call shuts the client down and closes the connection; later
  // calls succeed without effect.
  Result<> Close();
  // Runs op on the current client: ErrShutdown after Close, ErrReconnecting
  // during a reconnection, ErrNotConnected without a client. An op that fails
  // with a connection error starts a reconnection; its error is returned
  // either way.
  Result<> WithClient(const std::function<Result<>(Client&)>& op);

  Result<protocol::OverlaySetReply> OverlaySet(const std::string& endpoint);
  Result<> BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs);

  bool IsConnected() const;
  bool IsReconnecting() const;
  ResilientClientStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<ResilientClient> NewResilientClient(ResilientClientConfig config);

}  // namespace zelk::daemon
