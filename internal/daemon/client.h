// The typed daemon client: one connection to the daemon's socket and one
// operation per daemon command. Each operation formats its command, sends
// it, reads the reply and returns it decoded into its record of
// internal/protocol/replies.h (a key of the wrong type is an error, not a
// silent zero) or an error; an ERR reply comes back as an error wrapping
// ErrServerError that carries the refusal as a DaemonError record
// (AsDaemonError), so callers tell daemon-side refusals from transport
// failures, and read the refusal's code, by identity rather than by text.
// Transport failures carry ErrSocketNotFound, ErrConnectionLost, ErrEOF (or
// the protocol's ErrUnexpectedEOF) from where they happen.
//
// The protocol has no escaping, so a word that contained white space or
// ";;" would change the command (a process id "dev force" would turn a stop
// into a forced stop, a ";;" would start a second command). Every word taken
// from a caller is checked before anything is sent, and refused with
// ErrInvalidArgument; free text (scripts, JSON records) goes in the data part.
// The two values an assistant routinely writes with spaces, a PROC OUTPUT
// filter (a grep phrase) and a DETECT path, switch to a form that carries
// them in the data part when, and only when, they cannot travel as words.
//
// Every operation takes the caller's Context: when it ends, the request is
// cut short (the socket is shut down under the blocked read or write), the
// connection is closed because its state is unknown, and the error is the
// context's. Requests other than a foreground RUN and PROXY EXEC are also
// bounded by the client's timeout (WithTimeout, 30 s by default); those two
// wait as long as the daemon's own limits and the caller's Context allow.
//
// One request runs at a time: the client's lock is held from the write of a
// command to the end of its reply. A request that fails in transport does
// not close the client; a daemon that went away shows up as errors from the
// next requests, and recovery is the business of the resilient client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/daemon/daemon.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/protocol/replies.h"

namespace zelk::daemon {

inline constexpr ErrorId ErrNotConnected{"not connected to daemon"};
inline constexpr ErrorId ErrServerError{"daemon error"};
// Another request holds the connection (PingIfIdle).
inline constexpr ErrorId ErrConnectionBusy{"connection busy with another request"};
// A word that cannot travel in a command: empty, or with white space, ";;",
// a trailing ";" (it would merge into the terminator) or the data marker.
inline constexpr ErrorId ErrInvalidArgument{"invalid argument"};

// A refusal the daemon answered with ERR. The error that carries it reads
// "daemon error: [code] message" (SHUTDOWN's: "daemon error: message").
struct DaemonError {
  protocol::ErrorCode Code;
  std::string Message;
  // The detailed body, when the daemon sent its message as a
  // StructuredError record (missing parameter, unknown action or command).
  std::optional<protocol::StructuredError> Structured;
};

// The refusal as the client returns it: wraps ErrServerError and carries
// the record.
Error NewDaemonError(std::string code, std::string message);
// The daemon's refusal anywhere in err's chain, or null when err is not one.
const DaemonError* AsDaemonError(const Error& err);

class Client;
using ClientOption = std::function<void(Client&)>;
ClientOption WithSocketPath(std::string path);
// Bounds every request but a foreground RUN and PROXY EXEC, which can
// legitimately take long; 0 or less: no bound.
ClientOption WithTimeout(std::chrono::nanoseconds timeout);

class Client {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  // The default socket path and timeout, then the options in order. Does not
  // connect.
  explicit Client(std::vector<ClientOption> options = {});
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials the socket unless already connected; ErrSocketNotFound when no
  // daemon listens there.
  virtual Result<> Connect();
  // Closes the connection, returning the close error. A request in flight on
  // another thread is cut short (it fails with a read or write error) rather
  // than waited for, so a hung daemon cannot block the close.
  Result<> Close();
  bool IsConnected() const;

  const std::string& SocketPath() const { return socketPath_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  Result<> Ping(const Context& ctx = Context::Background());
  // Pings only when no other request holds the connection, else fails at
  // once with ErrConnectionBusy: a request in flight speaks for the daemon
  // itself (a bounded one has the client's timeout, a foreground RUN may
  // rightly keep the daemon silent for as long as its process runs).
  Result<> PingIfIdle(const Context& ctx = Context::Background());
  Result<DaemonInfo> Info(const Context& ctx = Context::Background());
  Result<> Shutdown(const Context& ctx = Context::Background());
  // An empty path or "." sends no path: the daemon detects its own working
  // directory. A path that cannot travel as a word goes as {"path": ...} in
  // the data part.
  Result<protocol::DetectReply> Detect(const std::string& path, const Context& ctx = Context::Background());
  Result<protocol::RunReply> Run(const protocol::RunConfig& config, const Context& ctx = Context::Background());
  Result<protocol::ProcStatusReply> ProcStatus(const std::string& processID,
                                               const Context& ctx = Context::Background());
  // The filtered output, all chunks joined. The filter travels as words, or
  // as a JSON record in the data part when one of its texts cannot.
  Result<std::string> ProcOutput(const std::string& processID, const protocol::OutputFilter& filter,
                                 const Context& ctx = Context::Background());
  Result<protocol::ProcStopReply> ProcStop(const std::string& processID, bool force,
                                           const Context& ctx = Context::Background());
  Result<protocol::ProcListReply> ProcList(const protocol::DirectoryFilter& filter,
                                           const Context& ctx = Context::Background());
  Result<protocol::CleanupPortReply> ProcCleanupPort(int port, const Context& ctx = Context::Background());
  // maxLogSize is sent only when positive; the "path" object always is.
  Result<protocol::ProxyStartReply> ProxyStart(const std::string& id, const std::string& targetURL, int port,
                                               int64_t maxLogSize, const std::string& path,
                                               const Context& ctx = Context::Background());
  Result<> ProxyStop(const std::string& id, const Context& ctx = Context::Background());
  Result<protocol::ProxyStatusReply> ProxyStatus(const std::string& id, const Context& ctx = Context::Background());
  Result<protocol::ProxyListReply> ProxyList(const protocol::DirectoryFilter& filter,
                                             const Context& ctx = Context::Background());
  Result<protocol::ProxyExecReply> ProxyExec(const std::string& id, const std::string& code,
                                             const Context& ctx = Context::Background());
  Result<protocol::ToastReply> ProxyToast(const std::string& id, const protocol::ToastConfig& config,
                                          const Context& ctx = Context::Background());
  // The filter is always sent, "{}" when empty.
  Result<protocol::LogQueryReply> ProxyLogQuery(const std::string& proxyID, const protocol::LogQueryFilter& filter,
                                                const Context& ctx = Context::Background());
  Result<> ProxyLogClear(const std::string& proxyID, const Context& ctx = Context::Background());
  Result<protocol::LogStatsReply> ProxyLogStats(const std::string& proxyID, const Context& ctx = Context::Background());
  Result<protocol::PageListReply> CurrentPageList(const std::string& proxyID,
                                                  const Context& ctx = Context::Background());
  Result<protocol::PageSessionReply> CurrentPageGet(const std::string& proxyID, const std::string& sessionID,
                                                    const Context& ctx = Context::Background());
  Result<> CurrentPageClear(const std::string& proxyID, const Context& ctx = Context::Background());
  Result<protocol::OverlaySetReply> OverlaySet(const std::string& endpoint, const Context& ctx = Context::Background());
  Result<> OverlayClear(const Context& ctx = Context::Background());
  // Withdraws one wrapper's registration (OVERLAY CLEAR endpoint); the one
  // registered before it gets the page events again.
  Result<> OverlayUnregister(const std::string& endpoint, const Context& ctx = Context::Background());
  // Sends OVERLAY ACTIVITY true|false and the proxy ids; the reply is
  // discarded.
  Result<> BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs,
                             const Context& ctx = Context::Background());

 private:
  friend ClientOption WithSocketPath(std::string path);
  friend ClientOption WithTimeout(std::chrono::nanoseconds timeout);

  // Whether a request may wait without the client's timeout: a foreground
  // RUN and PROXY EXEC are bounded by their own limits and the caller's
  // Context.
  // kIfIdle is bounded and does not queue: it fails with ErrConnectionBusy
  // when another request has the turn.
  enum class Wait { kBounded, kForeground, kIfIdle };

  // Runs one exchange (fn writes the command and reads the reply) under the
  // lock, cut short when ctx ends or, for a bounded request, the timeout
  // passes: the connection is then closed and the error says why.
  template <typename T>
  Result<T> exchange(const Context& ctx, Wait wait, const std::function<Result<T>()>& fn);

  // One request whose reply must be JSON; returns the decoded data part.
  Result<std::string> sendCommand(const Context& ctx, Wait wait, std::string verb, std::vector<std::string> args,
                                  std::string data);
  // One request answered by CHUNK messages closed by END; returns their data
  // joined.
  Result<std::string> sendCommandChunked(const Context& ctx, std::string verb, std::vector<std::string> args,
                                         std::string data);
  Result<> ping(const Context& ctx, Wait wait);
  // One request answered by OK (ProxyStop and the clears).
  Result<> sendCommandOK(const Context& ctx, std::string verb, std::vector<std::string> args);
  // One request whose reply must be the JSON of record R.
  template <RecordType R>
  Result<R> sendForRecord(const Context& ctx, std::string verb, std::vector<std::string> args, std::string data = {},
                          Wait wait = Wait::kBounded);
  // Closes the connection; the caller has the turn.
  void closeLocked();

  // The right to use the connection, held for the whole of each request and
  // its reply. Waiting for it ends with ctx, so a call queued behind a long
  // foreground wait can still be cancelled.
  class Turn;
  Result<> takeTurn(const Context& ctx);
  bool tryTakeTurn();
  void endTurn();

  std::string socketPath_;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;

  // Guard busy_, whose holder has the turn (takeTurn).
  std::mutex turnMu_;
  std::condition_variable turnFree_;
  bool busy_ = false;
  // Guards the identity of conn_ for the readers that must not wait behind
  // a request (IsConnected, the first step of Close). Taken inside a turn.
  mutable std::mutex connMu_;
  Fd conn_;
  std::unique_ptr<protocol::Parser> parser_;
  std::unique_ptr<protocol::Writer> writer_;
};

std::unique_ptr<Client> NewClient(std::vector<ClientOption> options = {});

// Refuses a word that would change the command it is sent in; see
// ErrInvalidArgument.
Result<> CheckWord(std::string_view word);

}  // namespace zelk::daemon
