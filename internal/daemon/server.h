// Inside the daemon: the shared state of a running daemon, the connection
// objects and the writers through which command handlers answer. Only the
// daemon's own sources include this header.
//
// Each connection is served by a thread of its own that reads a command,
// runs its handler and writes the reply, so a handler may block (waiting for
// a process or a page) without holding up any other client; stop and
// shutdown wake blocked reads and writes by shutting the socket down.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/fd.h"
#include "internal/base/json_reader.h"
#include "internal/base/record.h"
#include "internal/base/thread_group.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/socket.h"
#include "internal/daemon/state.h"
#include "internal/process/manager.h"
#include "internal/proxy/manager.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/protocol/replies.h"

namespace zelk::daemon {

class Connection;

// The connection is closed (by the peer, by Stop or by Close).
inline constexpr ErrorId ErrConnectionClosed{"use of closed network connection"};

struct Daemon::Impl {
  explicit Impl(DaemonConfig cfg);

  DaemonConfig config;
  // Built before and destroyed after everything that can reach it: the
  // connection threads have ended by the time the Impl goes.
  std::unique_ptr<process::ProcessManager> pm;
  std::unique_ptr<proxy::ProxyManager> proxym;
  // The state file, with EnableStatePersistence; else null.
  std::unique_ptr<daemon::StateManager> stateMgr;
  SocketManager sockMgr;
  Daemon* owner = nullptr;

  Fd listener;  // closed by Stop once the accept thread has left
  std::thread acceptThread;

  std::mutex clientsMu;
  std::map<int64_t, std::shared_ptr<Connection>> clients;
  std::atomic<int64_t> clientCount{0};
  std::atomic<int64_t> nextID{0};
  // Read without a lock; overlayMu orders its changes with the hand-over to
  // the proxies, so a proxy never keeps an endpoint older than the stored one.
  // It is the newest entry of overlayStack.
  std::atomic<std::shared_ptr<const std::string>> overlayEndpoint;
  std::mutex overlayMu;
  // Every wrapper's registered endpoint, oldest first (guarded by
  // overlayMu): when the newest wrapper leaves, the one before it gets the
  // page events again.
  std::vector<std::string> overlayStack;
  // Checks the registered endpoints every few seconds while more than one
  // is registered; ends when ctx is cancelled.
  std::thread overlayWatch;

  Context ctx;  // cancelled when the daemon stops; handed to every handler
  Context::CancelFunc cancel;
  std::atomic<bool> stopping{false};  // ctx is cancelled; read before every command
  ThreadGroup connections;             // a thread per connection
  std::chrono::steady_clock::time_point started;

  std::mutex shutdownMu;
  bool shutdown = false;
  bool running = false;
  std::thread shutdownThread;  // the task of a SHUTDOWN command
  Context stoppedCtx;          // cancelled once Stop has finished
  Context::CancelFunc markStopped;

  void acceptLoop();
  DaemonInfo info() const;
  // Replaces every registration with the endpoint (empty: none) and hands
  // it to every proxy; returns how many proxies got it.
  size_t setOverlayEndpoint(std::string endpoint);
  // A wrapper's registration: the endpoint becomes the newest (moved there
  // when it was registered before). Returns how many proxies got it.
  size_t registerOverlay(const std::string& endpoint);
  // Drops one wrapper's registration; the newest remaining one takes over.
  void unregisterOverlay(const std::string& endpoint);
  // Drops registrations whose socket refuses connections (their wrapper is
  // gone without saying so). One always stays, the newest when all refuse,
  // so that a single registration behaves as it always did.
  void pruneOverlays();
  // The caller holds overlayMu: publishes the newest registration to the
  // stored endpoint, the state file and every proxy; returns the number of
  // proxies.
  size_t publishOverlayLocked();
  // Gives a new proxy the current endpoint, if any.
  void shareOverlayEndpoint(proxy::ProxyServer& proxy);

  // Record proxies and the overlay endpoint in the state file (when there
  // is one), so that a restarted daemon brings them back. A proxy is
  // recorded with the port it really listens on, so that one started on port
  // 0 (or moved off a busy port) comes back where its users reach it.
  void rememberProxy(const proxy::ProxyConfig& config, const proxy::ProxyServer& running);
  void forgetProxy(const std::string& id);
  void rememberOverlayEndpoint(const std::string& endpoint);
  // Starts the proxies recorded in the state file; called by Start.
  void restoreProxies();
};

// One client connection: one reader (its thread), and writes and close
// under the connection's mutex so a reply is never interleaved with another
// and a close never tears a write.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int64_t id, Fd fd, Daemon::Impl& daemon);

  // The read loop; returns when the peer leaves, the connection is closed or
  // the daemon stops. The descriptor is closed on return.
  void Handle();
  // Shuts the stream down once, waking a blocked read or write; safe from
  // any thread.
  void Close();
  int64_t ID() const { return id_; }
  Daemon::Impl& Owner() { return daemon_; }

  Result<> writeOK(std::string_view message);
  Result<> writeErr(std::string_view code, std::string_view message);
  Result<> writeStructuredErr(const protocol::StructuredError& err);
  Result<> writePong();
  Result<> writeJSON(std::string_view json);
  Result<> writeChunk(std::string_view data);
  Result<> writeEnd();

 private:
  Result<> writeRaw(const std::string& message);
  Result<> dispatch(protocol::Command& cmd);
  Result<> handleAction(protocol::Command& cmd);
  Result<> handleShutdown();

  // Process and project commands (handlers_process.cpp). ctx is the
  // daemon's token: waits end when the daemon stops.
  Result<> handleRun(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProc(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProcStatus(const protocol::Command& cmd);
  Result<> handleProcOutput(const protocol::Command& cmd);
  Result<> handleProcStop(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProcList(const protocol::Command& cmd);
  Result<> handleProcCleanupPort(const Context& ctx, const protocol::Command& cmd);
  Result<> handleDetect(const protocol::Command& cmd);

  // Proxy, traffic-log, page-session and overlay commands
  // (handlers_proxy.cpp). ctx is the daemon's token.
  Result<> handleProxy(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProxyStart(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProxyStop(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProxyStatus(const protocol::Command& cmd);
  Result<> handleProxyList(const protocol::Command& cmd);
  Result<> handleProxyExec(const Context& ctx, const protocol::Command& cmd);
  Result<> handleProxyToast(const protocol::Command& cmd);
  Result<> handleProxyLog(const protocol::Command& cmd);
  Result<> handleProxyLogQuery(const protocol::Command& cmd);
  Result<> handleProxyLogClear(const protocol::Command& cmd);
  Result<> handleProxyLogStats(const protocol::Command& cmd);
  Result<> handleCurrentPage(const protocol::Command& cmd);
  Result<> handleCurrentPageList(const protocol::Command& cmd);
  Result<> handleCurrentPageGet(const protocol::Command& cmd);
  Result<> handleCurrentPageClear(const protocol::Command& cmd);
  Result<> handleOverlay(const protocol::Command& cmd);
  Result<> handleOverlaySet(const protocol::Command& cmd);
  Result<> handleOverlayGet();
  Result<> handleOverlayClear(const protocol::Command& cmd);
  Result<> handleOverlayActivity(const protocol::Command& cmd);
  // The proxy named by the first argument. Null when there is none: then
  // the refusal (ERR invalid_args with missingText, or ERR not_found with
  // the id) has been written, and reply holds the write's outcome.
  std::shared_ptr<proxy::ProxyServer> proxyArg(const protocol::Command& cmd, std::string_view missingText,
                                               Result<>& reply);

  // A JSON reply: the record's compact encoding. Texts that are not UTF-8
  // (captured output, bodies, page texts) have such bytes replaced by
  // U+FFFD rather than failing the reply.
  template <RecordType R>
  Result<> writeRecord(const R& reply) {
    return writeJSON(EncodeJSON(reply));
  }

  int64_t id_;
  Fd fd_;
  Daemon::Impl& daemon_;
  std::mutex mu_;
  bool closed_ = false;
};

// The action words of each verb that takes one, in the order reported in
// errors; null for a verb without actions.
const std::vector<std::string>* ActionsOf(std::string_view verb);

template <typename R>
Result<R> decodeData(std::string_view text) {
  auto j = ParseJSONUntagged(text);
  if (!j) return Fail(j.error());
  return FromJson<R>(*j);
}
// A decimal integer with an optional sign and nothing around it.
std::optional<long long> parseDecimal(std::string_view s);

// A traffic-log entry as the daemon returns it: "type", and for the kinds
// it describes, "timestamp" and a "data" dictionary.
protocol::LogEntryReply convertLogEntry(const proxy::LogEntry& entry);
// A page session as the daemon returns it; details add its resources,
// errors, interactions and mutations.
protocol::PageSessionReply convertPageSession(const proxy::PageSession& session, bool details);

}  // namespace zelk::daemon
