// Inside the daemon: the event loop, the connection objects and the hooks
// through which command handlers answer. Only the daemon's own sources
// include this header (it pulls in Boost.Asio).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/waitgroup.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"

namespace zelk::daemon {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

class Connection;

struct Daemon::Impl {
  explicit Impl(DaemonConfig cfg);

  DaemonConfig config;
  SocketManager sockMgr;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<Acceptor> listener;  // touched only on listenerStrand
  asio::strand<asio::io_context::executor_type> listenerStrand;

  std::mutex clientsMu;
  std::map<int64_t, std::shared_ptr<Connection>> clients;
  std::atomic<int64_t> clientCount{0};
  std::atomic<int64_t> nextID{0};
  std::atomic<std::shared_ptr<const std::string>> overlayEndpoint;

  Context ctx;
  Context::CancelFunc cancel;
  WaitGroup wg;
  std::chrono::steady_clock::time_point started;

  std::mutex shutdownMu;
  bool shutdown = false;
  bool running = false;
  std::thread shutdownThread;  // the task of a SHUTDOWN command
  Context stoppedCtx;          // cancelled once Stop has finished
  Context::CancelFunc markStopped;

  Daemon* owner = nullptr;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> runConnection(std::shared_ptr<Connection> conn);
  void startThreads();
  void joinThreads();
  DaemonInfo info() const;
};

// One client connection. Its read loop and every write run on the
// connection's strand, so writes never interleave and a close never tears a
// write.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int64_t id, Socket socket, Daemon::Impl& daemon);

  asio::awaitable<void> Handle();
  // Closes the stream once; safe from any thread.
  void Close();
  int64_t ID() const { return id_; }
  Socket::executor_type Executor() { return socket_.get_executor(); }
  Daemon::Impl& Owner() { return daemon_; }

  asio::awaitable<Result<>> writeOK(std::string_view message);
  asio::awaitable<Result<>> writeErr(std::string_view code, std::string_view message);
  asio::awaitable<Result<>> writeStructuredErr(const protocol::StructuredError& err);
  asio::awaitable<Result<>> writePong();
  asio::awaitable<Result<>> writeJSON(std::string_view json);
  asio::awaitable<Result<>> writeChunk(std::string_view data);
  asio::awaitable<Result<>> writeEnd();

 private:
  asio::awaitable<Result<>> writeRaw(std::string message);
  void closeNow();
  void armTimer(std::chrono::nanoseconds timeout);
  asio::awaitable<Result<>> dispatch(protocol::Command& cmd);
  asio::awaitable<Result<>> handleAction(protocol::Command& cmd);
  asio::awaitable<Result<>> handleShutdown();

  int64_t id_;
  Socket socket_;
  Daemon::Impl& daemon_;
  asio::steady_timer timer_;
  bool closed_ = false;
  bool timedOut_ = false;
};

// The action words of each verb that takes one, in the order reported in
// errors; null for a verb without actions.
const std::vector<std::string>* ActionsOf(std::string_view verb);

// A closed-connection error ends a loop quietly.
bool IsClosedError(const boost::system::error_code& ec);

}  // namespace zelk::daemon
