// The control server's lifecycle and connections: taking the socket over,
// the accept loop with its peer check, HTTP sessions and WebSocket clients,
// broadcasts, and the graceful stop. The routes are in overlay_routes.cpp,
// the writing to the pseudo-terminal in typist.cpp.
#include "cmd/zelk/overlay_server.h"

#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "cmd/zelk/overlay_server_impl.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/task_log.h"
#include "internal/base/text.h"
#include "internal/base/unix_socket.h"

namespace zelk::cli {

using namespace overlay;
using namespace std::chrono_literals;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Sketch events carry the image as a data URL.
constexpr uint64_t kMaxBody = 128u << 20;
// Frames waiting for one slow WebSocket client, in number and bytes (a
// sketch event carries its image); later ones are dropped. A frame is always
// taken when nothing else is waiting.
constexpr size_t kMaxQueuedFrames = 1024;
constexpr size_t kMaxQueuedBytes = 16u << 20;
constexpr auto kShutdownGrace = 2s;

}  // namespace

Overlay::Impl::~Impl() {
  stop();
  listener.reset();
  clients.clear();
  conns.clear();
  typist.reset();
}

void Overlay::Impl::onLoop(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Result<> Overlay::Impl::start() {
  std::lock_guard lock(lifeMu);
  if (started || stopped) return Fail("overlay server already started");
  auto l = ListenOwnerOnly(socketPath);
  if (!l) return Fail(Wrap("failed to create overlay socket: %w", l.error()));
  local::acceptor acceptor(ioc);
  boost::system::error_code ec;
  if (acceptor.assign(local(), l->fd.get(), ec); ec) {
    (void)l->file.Remove();
    return Fail(Wrap("failed to create overlay socket: %w", Errorf("listen unix {}: {}", socketPath, ec.message())));
  }
  l->fd.release();  // the acceptor's now
  socketFile = l->file;
  listener.emplace(std::move(acceptor));
  typist.emplace(ioc, ptmx, TypistLimitsFromEnv());
  work.emplace(ioc.get_executor());
  asio::co_spawn(ioc, acceptLoop(), LogIfThrown("[Overlay] accept loop"));
  thread = std::thread([this] { GuardThread("[Overlay] event loop", [this] { ioc.run(); }); });
  started = true;
  return {};
}

void Overlay::Impl::stop() {
  std::lock_guard lock(lifeMu);
  bool wasServing = started && !stopped;
  stopped = true;
  if (!wasServing) return;

  // Graceful part: no new connections, idle ones closed, running requests
  // given a little time to finish.
  onLoop([this] {
    shuttingDown = true;
    boost::system::error_code ignored;
    listener->close(ignored);
    for (auto& [id, conn] : conns) {
      if (conn.idle) conn.socket->close(ignored);
    }
  });
  {
    std::unique_lock l(activeMu);
    activeCv.wait_for(l, kShutdownGrace, [this] { return active == 0; });
  }

  typist->Cut();
  onLoop([this] {
    boost::system::error_code ignored;
    for (auto& [id, conn] : conns) conn.socket->close(ignored);
    for (const auto& client : clients) beast::get_lowest_layer(client->ws).close(ignored);
  });
  // Only the socket we bound: a wrapper that took the path over since then
  // keeps its own.
  (void)socketFile.Remove();
  // The write in progress sees the cut and returns; no new ones start.
  typist->Join();
  work.reset();
  ioc.stop();
  thread.join();
}

asio::awaitable<void> Overlay::Impl::acceptLoop() {
  auto backoff = 5ms;
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kToken);
    if (shuttingDown) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system) {
        co_await pause(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
        continue;
      }
      Logf("Overlay server error: accept unix {}: {}", socketPath, ToLower(ec.message()));
      co_return;
    }
    backoff = 5ms;
    // Another user reaching the socket (should its mode ever be widened)
    // gets nothing, not even an error reply.
    auto uid = PeerUid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    uint64_t id = ++nextConn;
    auto shared = std::make_shared<local::socket>(std::move(socket));
    conns.emplace(id, HttpConn{shared, true});
    asio::co_spawn(ioc, session(shared, id), LogIfThrown("[Overlay] connection"));
  }
}

asio::awaitable<void> Overlay::Impl::session(std::shared_ptr<local::socket> socket, uint64_t id) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    auto [ec, n] = co_await http::async_read(*socket, buffer, parser, kToken);
    if (ec || shuttingDown) break;
    Request req = parser.release();
    std::string_view target = req.target();
    if (target.substr(0, target.find('?')) == "/ws") {
      conns.erase(id);
      co_await handleWebSocket(std::move(*socket), std::move(req));
      co_return;
    }
    conns[id].idle = false;
    beginRequest();
    Response res = co_await route(req);
    res.keep_alive(req.keep_alive() && !shuttingDown);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*socket, res, kToken);
    endRequest();
    if (wec || !res.keep_alive()) break;
    conns[id].idle = true;
  }
  boost::system::error_code ignored;
  socket->shutdown(local::socket::shutdown_send, ignored);
  socket->close(ignored);
  conns.erase(id);
}

asio::awaitable<void> Overlay::Impl::handleWebSocket(local::socket socket, Request req) {
  auto client = std::make_shared<WsClient>(std::move(socket));
  // Any origin: only our own user can reach the socket at all.
  auto [ec] = co_await client->ws.async_accept(req, kToken);
  if (ec) {
    Logf("WebSocket upgrade error: {}", ec.message());
    boost::system::error_code ignored;
    beast::get_lowest_layer(client->ws).close(ignored);
    co_return;
  }
  if (shuttingDown) co_return;
  clients.insert(client);
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await client->ws.async_read(buffer, kToken);
    if (rec) {
      if (rec == websocket::error::closed) {
        const auto& reason = client->ws.reason();
        // Normal, going-away and abnormal closes are how clients end.
        if (reason.code != websocket::close_code::normal && reason.code != websocket::close_code::going_away &&
            reason.code != websocket::close_code::abnormal) {
          std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
          if (!reason.reason.empty()) text += fmt::format(": {}", std::string_view(reason.reason));
          Logf("WebSocket error: {}", text);
        }
      }
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    co_await handleClientText(text);
    if (typist->IsCut()) break;
  }
  clients.erase(client);
  boost::system::error_code ignored;
  beast::get_lowest_layer(client->ws).close(ignored);
}

asio::awaitable<void> Overlay::Impl::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kToken);
}

void Overlay::Impl::broadcastFrame(const std::string& frame) {
  for (const auto& client : clients) {
    if (!client->queue.empty() &&
        (client->queue.size() >= kMaxQueuedFrames || client->queuedBytes + frame.size() > kMaxQueuedBytes)) {
      continue;
    }
    client->queue.push_back(frame);
    client->queuedBytes += frame.size();
    if (!client->writing) {
      client->writing = true;
      asio::co_spawn(ioc, drain(client), LogIfThrown("[Overlay] WebSocket writer"));
    }
  }
}

asio::awaitable<void> Overlay::Impl::drain(std::shared_ptr<WsClient> client) {
  while (!client->queue.empty()) {
    client->ws.text(true);
    auto [ec, n] = co_await client->ws.async_write(asio::buffer(client->queue.front()), kToken);
    client->queuedBytes -= client->queue.front().size();
    client->queue.pop_front();
    // A failed send is not reported; the read loop notices a dead peer.
    if (ec) {
      client->queue.clear();
      client->queuedBytes = 0;
    }
  }
  client->writing = false;
}

// ---- Overlay -----------------------------------------------------------------

Overlay::Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Overlay::~Overlay() = default;

Result<> Overlay::Start() { return impl_->start(); }
void Overlay::Stop() { impl_->stop(); }
const std::string& Overlay::SocketPath() const { return impl_->socketPath; }

void Overlay::Broadcast(const std::string& type, const nlohmann::ordered_json& payload) {
  std::string frame;
  try {
    frame = DumpJSON(ojson{{"type", type}, {"payload", payload}});
  } catch (const nlohmann::json::exception&) {
    return;  // not encodable: nothing is sent
  }
  asio::dispatch(impl_->ioc, [impl = impl_.get(), frame = std::move(frame)] { impl->broadcastFrame(frame); });
}

void Overlay::Paste(std::string text) {
  asio::dispatch(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (!impl->typist || impl->shuttingDown) return;
    asio::co_spawn(impl->ioc, impl->typist->Send(StripControls(text)), LogIfThrown("[Overlay] paste"));
  });
}

void Overlay::CancelTyping() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->typist) impl_->typist->CancelTyping();
}

std::unique_ptr<Overlay> NewOverlay(std::string socketPath, int ptmxFd) {
  if (socketPath.empty()) {
    socketPath = DefaultOverlaySocketPath();
    if (!SocketRefuses(socketPath)) socketPath = RuntimeSocketPath(fmt::format("korvane-overlay-{}", ::getpid()));
  }
  return std::make_unique<Overlay>(std::make_unique<Overlay::Impl>(std::move(socketPath), ptmxFd));
}

std::string DefaultOverlaySocketPath() { return RuntimeSocketPath("korvane-overlay"); }

}  // namespace zelk::cli
