// The session loop: one coroutine per client connection reads requests,
// answers the malformed ones itself, hands the metrics path to the metrics
// endpoint and every other request to an Exchange, and keeps the
// connection's place in its server's books for the graceful stop. Reads
// from the browser have limits: a request's header must come within the
// keep-alive limit, and a body may not stall longer than the idle limit.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "internal/proxy/forward.h"
#include "internal/proxy/plain_text.h"

namespace zelk::proxy {

namespace {

asio::awaitable<void> answer(tcp::socket& client, http::status status, std::string body) {
  auto res = ClosingTextResponse(status, std::move(body));
  co_await http::async_write(client, res, kToken);
}

// A client connection's place in its server's books: registered while it
// lives, counted among the requests in flight while it handles one. The
// destructor settles both, however the session ends (an exception included),
// so a stop waiting for the count is always woken.
class SessionSlot {
 public:
  SessionSlot(std::shared_ptr<HttpServer> server, uint64_t id) : server_(std::move(server)), id_(id) {}
  ~SessionSlot() { Leave(); }
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // A request begins; false when the server has been shut down, and the
  // connection must not serve it.
  bool Begin() {
    std::lock_guard lock(server_->mu);
    if (server_->shutdown) return false;
    setIdle(false);
    ++server_->active;
    busy_ = true;
    return true;
  }
  // The request is done; false when the server has been shut down since,
  // and the connection must close.
  bool Finish() {
    std::lock_guard lock(server_->mu);
    finishLocked();
    return !server_->shutdown;
  }
  // The connection leaves the books (for an upgrade, or at its end).
  void Leave() {
    if (left_) return;
    left_ = true;
    std::lock_guard lock(server_->mu);
    finishLocked();
    server_->conns.erase(id_);
    server_->cv.notify_all();
  }

 private:
  void setIdle(bool idle) {
    auto it = server_->conns.find(id_);
    if (it != server_->conns.end()) it->second.idle = idle;
  }
  void finishLocked() {
    if (!busy_) return;
    busy_ = false;
    --server_->active;
    setIdle(true);
    server_->cv.notify_all();
  }

  std::shared_ptr<HttpServer> server_;
  uint64_t id_;
  bool busy_ = false;
  bool left_ = false;
};

}  // namespace

asio::awaitable<void> ProxyServer::Impl::runSession(std::shared_ptr<HttpServer> server, tcp::socket socket) {
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  boost::system::error_code ec;
  client->set_option(tcp::no_delay(true), ec);
  auto remote = client->remote_endpoint(ec);
  std::string clientIP = ec ? "" : remote.address().to_string();
  if (auto v6 = remote.address(); v6.is_v6() && v6.to_v6().is_v4_mapped()) {
    clientIP = asio::ip::make_address_v4(asio::ip::v4_mapped, v6.to_v6()).to_string();
  }
  uint64_t connID;
  {
    std::lock_guard lock(server->mu);
    if (server->shutdown) co_return;
    connID = server->nextConn++;
    server->conns[connID] = HttpServer::Conn{[ex, weak = std::weak_ptr<tcp::socket>(client)] {
                                                asio::post(ex, [weak] {
                                                  if (auto c = weak.lock()) {
                                                    boost::system::error_code ignored;
                                                    c->close(ignored);
                                                  }
                                                });
                                              },
                                              true};
  }
  SessionSlot slot(server, connID);

  Exchange exchange(*this, client, clientIP);
  Watchdog idle(deadlines, ex, client);
  beast::flat_buffer buffer;
  buffer.reserve(kClientBuffer);  // a whole request in one read
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // set below for the bodies read whole
    idle.Arm(config.KeepAliveTimeout, nullptr);
    auto [hec, hn] = co_await http::async_read_header(*client, buffer, head, kToken);
    idle.Disarm();
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await answer(*client, http::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large");
      } else if (hec != http::error::end_of_stream && hec != asio::error::eof &&
                 hec != asio::error::operation_aborted && hec != asio::error::connection_reset &&
                 hec != asio::error::bad_descriptor) {
        co_await answer(*client, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    // A stopped server serves nothing more, not even on a kept-alive
    // connection; the browser retries on a new one.
    if (!slot.Begin()) break;
    if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(kContinue.data(), kContinue.size()), kToken);
    }
    std::string_view target = head.get().target();
    std::string_view path = target.substr(0, target.find('?'));
    bool metrics = path == kMetricsPath;
    bool upgrade = !metrics && IsWebSocketRequest(head.get());
    // Bodies of forwarded requests stream through to the target as they
    // come, except the short ones the log keeps, which are read whole.
    auto length = head.content_length();
    if (!metrics && !upgrade && !head.is_done() && !(length && *length < kCaptureLimit)) {
      http::request_parser<http::buffer_body> parser{std::move(head)};
      Request req;
      req.base() = parser.get().base();
      RequestBody body{parser, buffer};
      bool keep = co_await exchange.HandleProxy(req, &body);
      if (!slot.Finish() || !keep) break;
      continue;
    }
    http::request_parser<http::string_body> parser{std::move(head)};
    parser.body_limit(kMaxRequestBody);
    if (length && *length > kMaxRequestBody) {
      co_await answer(*client, http::status::payload_too_large, "413 Request Entity Too Large");
      break;
    }
    boost::system::error_code bec;
    if (!parser.is_done()) idle.Arm(config.IdleTimeout, nullptr);
    while (!parser.is_done()) {
      auto [rec, rn] = co_await http::async_read_some(*client, buffer, parser, kToken);
      if (rec) {
        bec = rec;
        break;
      }
      idle.Extend(config.IdleTimeout);
    }
    idle.Disarm();
    if (bec) {
      if (bec == http::error::body_limit) {
        co_await answer(*client, http::status::payload_too_large, "413 Request Entity Too Large");
      } else if (bec != http::error::end_of_stream && bec != http::error::partial_message &&
                 bec != asio::error::eof && bec != asio::error::operation_aborted &&
                 bec != asio::error::bad_descriptor && bec != asio::error::connection_reset) {
        co_await answer(*client, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    auto req = parser.release();
    if (metrics) {
      slot.Leave();
      co_await handleWebSocket(client, std::move(req));
      co_return;
    }
    if (upgrade) {
      slot.Leave();
      co_await exchange.HandleWebSocket(req);
      co_return;
    }
    bool keep = co_await exchange.HandleProxy(req);
    // After a stop the connection closes once its answer is out.
    if (!slot.Finish() || !keep) break;
  }
  client->shutdown(tcp::socket::shutdown_send, ec);
  client->close(ec);
}

}  // namespace zelk::proxy
