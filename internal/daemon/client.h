// The typed daemon client: one connection to the daemon's socket and one
// operation per daemon command. Each operation formats its command, sends
// it, reads the reply and returns the decoded reply or an error; an ERR
// reply comes back as an error wrapping ErrServerError, so callers can tell
// daemon-side refusals from transport failures.
//
// The protocol has no escaping, so a word that contained white space or
// ";;" would change the command (a process id "dev force" would turn a stop
// into a forced stop, a ";;" would start a second command). Every word taken
// from a caller is checked before anything is sent, and refused with
// ErrInvalidArgument; free text (scripts, JSON records) goes in the data part.
//
// One request runs at a time: the client's lock is held from the write of a
// command to the end of its reply. A failed request does not close the
// client; a daemon that went away shows up as errors from the next requests,
// and recovery is the business of the resilient client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/daemon/daemon.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"

namespace zelk::daemon {

inline constexpr ErrorId ErrNotConnected{"not connected to daemon"};
inline constexpr ErrorId ErrServerError{"daemon error"};
// A word that cannot travel in a command: empty, or with white space, ";;",
// a trailing ";" (it would merge into the terminator) or the data marker.
inline constexpr ErrorId ErrInvalidArgument{"invalid argument"};

// A JSON reply exactly as the daemon wrote it: an object.
using JSONDict = nlohmann::json;

class Client;
using ClientOption = std::function<void(Client&)>;
ClientOption WithSocketPath(std::string path);
// Stored but not applied: requests wait for their reply without a deadline,
// since a foreground RUN or a PROXY EXEC can legitimately take long.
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

  Result<> Ping();
  Result<DaemonInfo> Info();
  Result<> Shutdown();
  // An empty path or "." sends no path: the daemon detects its own working
  // directory.
  Result<JSONDict> Detect(const std::string& path);
  Result<JSONDict> Run(const protocol::RunConfig& config);
  Result<JSONDict> ProcStatus(const std::string& processID);
  // The filtered output, all chunks joined.
  Result<std::string> ProcOutput(const std::string& processID, const protocol::OutputFilter& filter);
  Result<JSONDict> ProcStop(const std::string& processID, bool force);
  Result<JSONDict> ProcList(const protocol::DirectoryFilter& filter);
  Result<JSONDict> ProcCleanupPort(int port);
  // maxLogSize is sent only when positive; the "path" object always is.
  Result<JSONDict> ProxyStart(const std::string& id, const std::string& targetURL, int port, int64_t maxLogSize,
                              const std::string& path);
  Result<> ProxyStop(const std::string& id);
  Result<JSONDict> ProxyStatus(const std::string& id);
  Result<JSONDict> ProxyList(const protocol::DirectoryFilter& filter);
  Result<JSONDict> ProxyExec(const std::string& id, const std::string& code);
  Result<JSONDict> ProxyToast(const std::string& id, const protocol::ToastConfig& config);
  // The filter is always sent, "{}" when empty.
  Result<JSONDict> ProxyLogQuery(const std::string& proxyID, const protocol::LogQueryFilter& filter);
  Result<> ProxyLogClear(const std::string& proxyID);
  Result<JSONDict> ProxyLogStats(const std::string& proxyID);
  Result<JSONDict> CurrentPageList(const std::string& proxyID);
  Result<JSONDict> CurrentPageGet(const std::string& proxyID, const std::string& sessionID);
  Result<> CurrentPageClear(const std::string& proxyID);
  Result<JSONDict> OverlaySet(const std::string& endpoint);
  Result<> OverlayClear();
  // Sends OVERLAY ACTIVITY true|false and the proxy ids; the reply is
  // discarded.
  Result<> BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs);

 private:
  friend ClientOption WithSocketPath(std::string path);
  friend ClientOption WithTimeout(std::chrono::nanoseconds timeout);

  // One request whose reply must be JSON; returns the decoded data part.
  Result<std::string> sendCommand(std::string verb, std::vector<std::string> args,
                                  std::optional<std::string> subVerb, std::string data);
  // One request answered by CHUNK messages closed by END; returns their data
  // joined.
  Result<std::string> sendCommandChunked(std::string verb, std::vector<std::string> args,
                                         std::optional<std::string> subVerb, std::string data);
  // One request answered by OK (ProxyStop and the clears).
  Result<> sendCommandOK(std::string verb, std::vector<std::string> args);
  Result<JSONDict> sendForDict(std::string verb, std::vector<std::string> args, std::string data = {});

  std::string socketPath_;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;

  // Held for the whole of each request and its reply.
  std::mutex mu_;
  // Guards the identity of conn_ for the readers that must not wait behind
  // a request (IsConnected, the first step of Close). Taken after mu_.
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
