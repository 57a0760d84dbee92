// What the parts of forwarding share: the sizes and limits, an upstream
// connection and its pool's limits (upstream.cpp), and the exchange of one
// request (forward.cpp) that the session loop (session.cpp) runs. Only the
// forwarding files and server.cpp include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/proxy/forward_headers.h"
#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// ---- Sizes and limits ------------------------------------------------------

// Largest request or response header.
inline constexpr size_t kHeaderLimit = 64 * 1024;
// Largest request body the proxy reads whole (an upgrade's, the metrics
// path's); bodies forwarded to the target stream through without a limit.
inline constexpr uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
// Response bodies are kept in the log up to this many bytes.
inline constexpr size_t kLogBodyLimit = 10240;
// Request bodies declared shorter than this are read whole and logged;
// longer ones and chunked ones stream through to the target.
inline constexpr size_t kCaptureLimit = 10240;
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
// The first read of an HTML page held for rewriting, and its growth step.
inline constexpr size_t kReadBuffer = 64 * 1024;
// The most one read of a body streamed through takes; whatever a read
// brings goes on at once, without waiting for this much.
inline constexpr size_t kStreamChunk = 64 * 1024;
// An upstream connection's read buffer.
inline constexpr size_t kUpstreamBuffer = 16 * 1024;
// A client connection's read buffer: a whole request in one read.
inline constexpr size_t kClientBuffer = 8 * 1024;
// One read of a WebSocket relay.
inline constexpr size_t kRelayChunk = 16 * 1024;
// Pages announced larger than this do not get their whole length reserved.
inline constexpr uint64_t kHTMLReserveLimit = 16 * 1024 * 1024;

using Clock = std::chrono::system_clock;

// Upstream failures, with the identities the 502 answers are chosen by and
// texts in the forms the log has always shown ("dial tcp 127.0.0.1:3000:
// connect: connection refused").
Error NetError(std::string_view op, std::string_view where, const boost::system::error_code& ec);

struct Upstream {
  tcp::socket socket;
  beast::flat_buffer buffer;
  bool reused = false;
  // Reads take what fits in the buffer's free room; a new buffer would
  // read 512 bytes at a time.
  explicit Upstream(asio::any_io_executor ex) : socket(std::move(ex)) { buffer.reserve(kUpstreamBuffer); }
};

// Cancels a connection's operations when its limit passes; the limit is
// one entry of the proxy's Deadlines. With a client socket, an expired limit
// cancels the browser's side as well.
class Watchdog {
 public:
  Watchdog(Deadlines& deadlines, asio::any_io_executor ex, std::weak_ptr<tcp::socket> client = {})
      : deadlines_(deadlines), ex_(std::move(ex)), client_(std::move(client)) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Arm, Extend and Disarm run on ex, the executor of the connection's
  // operations. conn may be null: the limit then watches the client alone.
  void Arm(std::chrono::steady_clock::duration d, const std::shared_ptr<Upstream>& conn) {
    Disarm();
    state_ = std::make_shared<Deadlines::State>();
    state_->at.store((std::chrono::steady_clock::now() + d).time_since_epoch().count());
    std::shared_ptr<tcp::socket> upstream;
    if (conn) upstream = std::shared_ptr<tcp::socket>(conn, &conn->socket);
    handle_ = deadlines_.Add({ex_, upstream, client_, state_});
  }
  // Moves an armed limit to d from now, as a body makes progress; costs a
  // clock read and a few atomic operations, rarely a lock.
  void Extend(std::chrono::steady_clock::duration d) {
    if (!handle_) return;
    auto at = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
    state_->at.store(at);
    deadlines_.MovedTo(at);
  }
  void Disarm() {
    if (!handle_) return;
    state_->armed = false;
    deadlines_.Remove(*handle_);
    handle_.reset();
  }
  bool Fired() const { return state_ && state_->fired.load(); }

 private:
  Deadlines& deadlines_;
  asio::any_io_executor ex_;
  std::weak_ptr<tcp::socket> client_;
  std::optional<Deadlines::Handle> handle_;
  std::shared_ptr<Deadlines::State> state_;
};

using Request = http::request<http::string_body>;

// A request body still to come from the browser, streamed to the target as
// it arrives: the session's parser, past the header, and its read buffer.
struct RequestBody {
  http::request_parser<http::buffer_body>& parser;
  beast::flat_buffer& buffer;
};

// The upstream connection a request is using, for the proxy's stop to
// cancel from another thread; the cancel itself runs on the request's strand.
class CancelSlot {
 public:
  explicit CancelSlot(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void Set(std::shared_ptr<Upstream> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  }
  void Cancel() {
    std::shared_ptr<Upstream> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (!conn) return;
    asio::post(ex_, [conn] {
      boost::system::error_code ec;
      conn->socket.cancel(ec);
    });
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::shared_ptr<Upstream> conn_;
};

struct Sent {
  int status = 200;
  Headers headers;
  std::string body;  // at most kLogBodyLimit bytes
  bool truncated = false;
  bool keepAlive = true;
  bool answered = false;  // bytes have gone to the client
  // The exchange's log entry, recorded (and then null) before the answer's
  // last byte goes out, so a client that has its answer finds it logged.
  HTTPLogEntry* entry = nullptr;
  SteadyTime started{};

  // Forgets an answer that was never sent, for the 502 that replaces it.
  void ResetAnswer() {
    status = 200;
    headers.clear();
    body.clear();
    truncated = false;
  }

  void Keep(const char* data, size_t n) {
    size_t room = kLogBodyLimit - std::min(kLogBodyLimit, body.size());
    if (n > room) truncated = true;
    body.append(data, std::min(n, room));
  }
  std::string LogBody() const { return truncated ? body + "... [truncated]" : body; }
};

// The per-request work, with the proxy's state at hand.
class Exchange {
 public:
  Exchange(ProxyServer::Impl& s, std::shared_ptr<tcp::socket> client, std::string clientIP)
      : s_(s), client_(std::move(client)), clientIP_(std::move(clientIP)) {}

  // Forwards one ordinary request, writes the answer and logs it. Returns
  // whether the client connection may carry another request. body, when
  // given, is the body still to come (req has only the header).
  asio::awaitable<bool> HandleProxy(Request& req, RequestBody* body = nullptr);

  // Relays a WebSocket upgrade to the target; the connection is the relay's
  // from here on.
  asio::awaitable<void> HandleWebSocket(Request& req);

  // Logs the exchange of sent, once, with what has been sent so far.
  void record(Sent& sent);

  // Answers 502 for a failed forward and logs the failure as its own entry.
  // Takes the text by value: a temporary bound to a reference parameter of a
  // coroutine call is destroyed twice by GCC 12.
  asio::awaitable<void> errorHandler(const Request& req, Error error, Sent& sent);

 private:
  std::string proxyHost() const;

  // Why reading a body failed: a stop, an idle limit or the network.
  Error bodyError(const boost::system::error_code& ec, const Watchdog& dog) const;

  Error readError(const boost::system::error_code& ec, const Watchdog& dog) const;

  Request outgoing(const Request& req, bool upgrade) const;

  asio::awaitable<Result<std::shared_ptr<Upstream>>> connect(asio::any_io_executor ex, CancelSlot& slot);

  // Sends the request and reads the response header; a pooled connection
  // that the target had already closed is replaced once, while no byte of a
  // streamed body has been taken from the browser. On success dog is still
  // armed on the connection, for the caller to watch the body with.
  asio::awaitable<Result<std::shared_ptr<Upstream>>> send(const Request& out, RequestBody* body, bool head,
                                                          std::optional<http::response_parser<http::empty_body>>& hp,
                                                          CancelSlot& slot, Watchdog& dog);

  // Writes the request header, then the body piece by piece as the browser
  // sends it. started: whether anything of the body was taken from the
  // browser (after which the request cannot go again).
  struct BodySent {
    boost::system::error_code ec;
    bool browser = false;  // the browser's side failed, not the target's
    bool started = false;
  };
  asio::awaitable<BodySent> sendStreamed(const Request& out, RequestBody& body, const std::shared_ptr<Upstream>& conn,
                                         Watchdog& dog);

  asio::awaitable<void> forward(const Request& req, Sent& sent, RequestBody* body);

  // Streams the body through, keeping its first bytes for the log; prefix
  // is body already read (and kept), to go out first.
  asio::awaitable<void> streamBody(const Request& req, http::response_parser<http::buffer_body>& bp,
                                   std::shared_ptr<Upstream> conn, Sent& sent, Watchdog& dog,
                                   std::string_view prefix);

  // Reads an HTML page whole (up to the page limit) for rewriting and
  // injection; a larger page goes on streaming unchanged.
  asio::awaitable<void> forwardHTML(const Request& req, http::response_parser<http::buffer_body>& bp,
                                    std::shared_ptr<Upstream> conn, Sent& sent, Watchdog& dog);

  // Location and Set-Cookie keep the browser on the proxy.
  template <typename Fields>
  void modifyHeaders(Fields& header);

  // Writes the page with the bundle inserted at offset at: the header, then
  // the page's two halves around the shared bundle in one gathered write,
  // without building the injected copy.
  asio::awaitable<void> writeInjected(http::response<http::string_body>& res, size_t at, Sent& sent);

  template <typename Message>
  asio::awaitable<void> writeWhole(Message& res, Sent& sent);

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to);

  ProxyServer::Impl& s_;
  std::shared_ptr<tcp::socket> client_;
  std::string clientIP_;
  // Streaming buffer (request bodies and answers alike), made on the
  // connection's first streamed body and kept for the next ones (uninitialised: zeroing 64 KiB per request showed up
  // as a tenth of the proxy's time).
  std::unique_ptr<char[]> streamBuf_;
};

}  // namespace zelk::proxy
