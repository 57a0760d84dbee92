#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/daemon/server.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr ErrorId ErrConnectionClosed{"use of closed network connection"};

}  // namespace

bool IsClosedError(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_reset || ec == asio::error::not_connected || ec == asio::error::eof ||
         ec == asio::error::shut_down;
}

const std::vector<std::string>* ActionsOf(std::string_view verb) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> actions = {
      {"PROC", {"STATUS", "OUTPUT", "STOP", "LIST", "CLEANUP-PORT"}},
      {"PROXY", {"START", "STOP", "STATUS", "LIST", "EXEC", "TOAST"}},
      {"PROXYLOG", {"QUERY", "CLEAR", "STATS"}},
      {"CURRENTPAGE", {"LIST", "GET", "CLEAR"}},
      {"OVERLAY", {"SET", "GET", "CLEAR", "ACTIVITY"}},
  };
  auto it = actions.find(verb);
  return it == actions.end() ? nullptr : &it->second;
}

// ---- Daemon ----------------------------------------------------------------

Daemon::Impl::Impl(DaemonConfig cfg)
    : config(std::move(cfg)),
      sockMgr(SocketConfig{config.SocketPath, 0}),
      listenerStrand(asio::make_strand(ioc)) {
  if (config.SocketPath.empty()) config.SocketPath = sockMgr.Path();
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
  std::tie(stoppedCtx, markStopped) = Context::WithCancel(Context::Background());
  if (!config.OverlayEndpoint.empty()) {
    overlayEndpoint.store(std::make_shared<const std::string>(config.OverlayEndpoint));
  }
}

void Daemon::Impl::startThreads() {
  work.emplace(ioc.get_executor());
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
}

void Daemon::Impl::joinThreads() {
  work.reset();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

DaemonInfo Daemon::Impl::info() const {
  DaemonInfo out;
  out.Version = std::string(kDaemonVersion);
  out.SocketPath = config.SocketPath;
  out.Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  out.ClientCount = clientCount.load();
  return out;
}

asio::awaitable<void> Daemon::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::make_strand(ioc), kUseTuple);
    if (ec) {
      if (ctx.Done() || !listener->is_open()) break;
      Logf("Accept error: {}", ec.message());
      // A persistent failure (out of descriptors) must not spin the loop.
      asio::steady_timer pause(listenerStrand, 10ms);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    auto uid = PeerUid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) continue;  // closed without a reply
    if (config.MaxClients > 0 && clientCount.load() >= config.MaxClients) {
      Logf("Max clients reached, rejecting connection");
      continue;
    }
    int64_t id = ++nextID;
    auto conn = std::make_shared<Connection>(id, std::move(socket), *this);
    {
      std::lock_guard lock(clientsMu);
      clients.emplace(id, conn);
    }
    ++clientCount;
    wg.Add();
    asio::co_spawn(conn->Executor(), runConnection(conn), asio::detached);
  }
  wg.Done();
}

asio::awaitable<void> Daemon::Impl::runConnection(std::shared_ptr<Connection> conn) {
  co_await conn->Handle();
  {
    std::lock_guard lock(clientsMu);
    clients.erase(conn->ID());
  }
  --clientCount;
  wg.Done();
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

std::unique_ptr<Daemon> New(DaemonConfig config) {
  return std::unique_ptr<Daemon>(new Daemon(std::make_unique<Daemon::Impl>(std::move(config))));
}

Daemon::~Daemon() {
  bool running;
  {
    std::lock_guard lock(impl_->shutdownMu);
    running = impl_->running && !impl_->shutdown;
  }
  if (running) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)Stop(ctx);
  }
  std::thread shutdownThread;
  {
    std::lock_guard lock(impl_->shutdownMu);
    shutdownThread = std::move(impl_->shutdownThread);
  }
  if (shutdownThread.joinable()) shutdownThread.join();
  impl_->ioc.stop();
  impl_->joinThreads();
}

Result<> Daemon::Start() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.shutdownMu);
    if (d.shutdown) return Fail(Error("daemon already shutdown"));
    if (d.running) return Fail(Error("daemon already started"));
  }
  auto fd = d.sockMgr.Listen();
  if (!fd) return Fail(Wrap("failed to create socket: %w", fd.error()));
  boost::system::error_code ec;
  d.listener = std::make_unique<Acceptor>(d.listenerStrand);
  d.listener->assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) {
    (void)d.sockMgr.Close();
    return Fail(Wrap("failed to create socket: %w", Error(ec.message())));
  }
  fd->release();
  d.started = std::chrono::steady_clock::now();
  Logf("Daemon started, listening on {}", d.config.SocketPath);
  {
    std::lock_guard lock(d.shutdownMu);
    d.running = true;
  }
  d.wg.Add();
  asio::co_spawn(d.listenerStrand, d.acceptLoop(), asio::detached);
  d.startThreads();
  return {};
}

Result<> Daemon::Stop(const Context& ctx) {
  auto& d = *impl_;
  bool wasRunning;
  {
    std::lock_guard lock(d.shutdownMu);
    if (d.shutdown) return {};
    d.shutdown = true;
    wasRunning = d.running;
  }
  Logf("Daemon stopping...");
  d.cancel();
  if (wasRunning) {
    asio::post(d.listenerStrand, [&d] {
      boost::system::error_code ec;
      if (d.listener) d.listener->close(ec);
    });
  }
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(d.clientsMu);
    for (auto& [id, conn] : d.clients) open.push_back(conn);
  }
  for (auto& conn : open) conn->Close();

  std::vector<Error> errs;
  // The proxy manager and then the process manager shut down here, each
  // within ctx, once they live in the daemon.
  bool drained = true;
  if (auto r = d.wg.Wait(ctx); !r) {
    errs.push_back(r.error());
    drained = false;
  }
  if (wasRunning) {
    if (auto r = d.sockMgr.Close(); !r) errs.push_back(Wrap("socket cleanup: %w", r.error()));
  }
  Logf("Daemon stopped");
  if (!drained) d.ioc.stop();
  d.joinThreads();
  d.markStopped();
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

void Daemon::Wait() { impl_->stoppedCtx.Wait(); }

Context Daemon::Token() const { return impl_->ctx; }

DaemonInfo Daemon::Info() const { return impl_->info(); }

std::string Daemon::OverlayEndpoint() const {
  auto p = impl_->overlayEndpoint.load();
  return p ? *p : std::string();
}

void Daemon::SetOverlayEndpoint(std::string endpoint) {
  impl_->overlayEndpoint.store(endpoint.empty() ? nullptr : std::make_shared<const std::string>(std::move(endpoint)));
}

const DaemonConfig& Daemon::Config() const { return impl_->config; }

// ---- Connection --------------------------------------------------------------

Connection::Connection(int64_t id, Socket socket, Daemon::Impl& daemon)
    : id_(id), socket_(std::move(socket)), daemon_(daemon), timer_(socket_.get_executor()) {}

void Connection::Close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
}

void Connection::armTimer(std::chrono::nanoseconds timeout) {
  timedOut_ = false;
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

asio::awaitable<void> Connection::Handle() {
  protocol::MessageBuffer buffer;
  std::array<char, 4096> chunk;
  const auto& cfg = daemon_.config;
  while (!daemon_.ctx.Done() && !closed_) {
    std::optional<std::string> message = buffer.Next();
    if (!message) {
      armTimer(cfg.ReadTimeout);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kUseTuple);
      if (cfg.ReadTimeout > std::chrono::nanoseconds::zero()) timer_.cancel();
      if (ec == asio::error::eof) {
        if (auto r = buffer.AtEOF(); !r) {
          Logf("Client {}: parse error: {}", id_, r.error());
          (void)co_await writeErr("invalid_args", r.error().Message());
        }
        break;
      }
      if (ec && timedOut_ && !closed_) {
        // A read deadline loses the unfinished message and reads on.
        buffer.DropPartial();
        continue;
      }
      // Any other read error (closed, reset) ends the connection: reading
      // again would only fail again.
      if (ec) break;
      buffer.Append(std::string_view(chunk.data(), n));
      continue;
    }
    auto cmd = protocol::ParseCommandMessage(*message);
    Result<> result;
    if (!cmd) {
      Logf("Client {}: parse error: {}", id_, cmd.error());
      result = co_await writeErr("invalid_args", cmd.error().Message());
    } else {
      result = co_await dispatch(*cmd);
    }
    if (!result) {
      if (closed_ || Is(result.error(), ErrConnectionClosed)) break;
      Logf("Client {}: command error: {}", id_, result.error());
    }
  }
  closeNow();
}

asio::awaitable<Result<>> Connection::writeRaw(std::string message) {
  if (closed_) co_return Fail(Error(ErrConnectionClosed));
  armTimer(daemon_.config.WriteTimeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(message), kUseTuple);
  if (daemon_.config.WriteTimeout > std::chrono::nanoseconds::zero()) timer_.cancel();
  if (!ec) co_return Result<>{};
  if (timedOut_) co_return Fail(Errorf("write: i/o timeout"));
  if (closed_ || IsClosedError(ec)) co_return Fail(Error(ErrConnectionClosed));
  co_return Fail(Errorf("write: {}", ec.message()));
}

asio::awaitable<Result<>> Connection::writeOK(std::string_view message) { return writeRaw(protocol::FormatOK(message)); }
asio::awaitable<Result<>> Connection::writeErr(std::string_view code, std::string_view message) {
  return writeRaw(protocol::FormatErr(code, message));
}
asio::awaitable<Result<>> Connection::writeStructuredErr(const protocol::StructuredError& err) {
  return writeRaw(protocol::FormatErr(err.Code, EncodeJSON(err)));
}
asio::awaitable<Result<>> Connection::writePong() { return writeRaw(protocol::FormatPong()); }
asio::awaitable<Result<>> Connection::writeJSON(std::string_view json) { return writeRaw(protocol::FormatJSON(json)); }
asio::awaitable<Result<>> Connection::writeChunk(std::string_view data) { return writeRaw(protocol::FormatChunk(data)); }
asio::awaitable<Result<>> Connection::writeEnd() { return writeRaw(protocol::FormatEnd()); }

asio::awaitable<Result<>> Connection::dispatch(protocol::Command& cmd) {
  const std::string& verb = cmd.Verb;
  if (verb == "PING") co_return co_await writePong();
  if (verb == "INFO") co_return co_await writeJSON(EncodeJSON(daemon_.info()));
  if (verb == "SHUTDOWN") co_return co_await handleShutdown();
  if (verb == "RUN" || verb == "RUN-JSON" || verb == "DETECT") co_return co_await writeErr("internal", "not implemented");
  if (ActionsOf(verb)) co_return co_await handleAction(cmd);
  protocol::StructuredError err;
  err.Code = "invalid_command";
  err.Message = "unknown command";
  err.Command = verb;
  err.ValidActions = protocol::ValidVerbs();
  co_return co_await writeStructuredErr(err);
}

asio::awaitable<Result<>> Connection::handleAction(protocol::Command& cmd) {
  const auto& actions = *ActionsOf(cmd.Verb);
  if (cmd.SubVerb.empty() && !cmd.Args.empty()) {
    cmd.SubVerb = ToUpper(cmd.Args.front());
    cmd.Args.erase(cmd.Args.begin());
  }
  if (cmd.SubVerb.empty()) {
    protocol::StructuredError err;
    err.Code = "missing_param";
    err.Message = "action required";
    err.Command = cmd.Verb;
    err.Param = "action";
    err.ValidActions = actions;
    co_return co_await writeStructuredErr(err);
  }
  if (std::find(actions.begin(), actions.end(), cmd.SubVerb) == actions.end()) {
    protocol::StructuredError err;
    err.Code = "invalid_action";
    err.Message = "unknown action";
    err.Command = cmd.Verb;
    err.Action = cmd.SubVerb;
    err.ValidActions = actions;
    co_return co_await writeStructuredErr(err);
  }
  co_return co_await writeErr("internal", "not implemented");
}

asio::awaitable<Result<>> Connection::handleShutdown() {
  if (auto r = co_await writeOK("shutting down"); !r) co_return r;
  auto& d = daemon_;
  std::lock_guard lock(d.shutdownMu);
  if (!d.shutdown && !d.shutdownThread.joinable()) {
    // Stop blocks until every connection (this one included) has ended, so
    // it runs on a thread of its own.
    d.shutdownThread = std::thread([&d] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      (void)d.owner->Stop(ctx);
    });
  }
  co_return Result<>{};
}

}  // namespace zelk::daemon
