// The exchange of one request: forwarding it to the target over a pooled
// keep-alive connection, passing the response back (HTML is held whole for
// rewriting and injection, every other body streams through with only its
// first bytes kept for the log), logging the exchange, the 502 answers, and
// the raw two-way relay of a WebSocket upgrade.
//
// Sockets are plain tcp::sockets driven from the connection's strand; the
// limits on reads and writes are entries of the proxy's one Deadlines timer
// (Watchdog), which cancels a connection's operations on that strand, so a
// pooled upstream connection can move between client connections.
//
// Over 600 lines: forward() and its body paths (streamed, HTML, whole) are
// one job, the response pipeline, and read best side by side.
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proxy/forward.h"
#include "internal/proxy/plain_text.h"
#include "internal/proxy/rewrite.h"
#include "internal/proxy/scripts/bundle.h"

namespace zelk::proxy {

namespace {

// A request body the browser failed to send whole (it stalled, went away
// or sent a malformed one): no answer from the target is waited for, and
// only a malformed body gets one from the proxy.
constexpr ErrorId ErrBrowserBody{"browser body"};
constexpr ErrorId ErrMalformedBody{"malformed body"};

bool malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

// Reads the next piece of a body into buf (room bytes), without waiting for
// more once some has come: one read from the socket at most, or none when
// the buffer holds some already, then whatever else is buffered and fits.
// Returns the bytes placed in buf: a trickle (server-sent events, a
// streaming API) goes on as it comes, a fast transfer still moves in large
// pieces. Zero only at the body's end or with an error.
template <typename Parser>
asio::awaitable<std::pair<boost::system::error_code, size_t>> readPiece(tcp::socket& socket,
                                                                        beast::flat_buffer& buffer, Parser& parser,
                                                                        char* buf, size_t room) {
  auto& body = parser.get().body();
  body.data = buf;
  body.size = room;
  // A read may end on framing alone (a chunk's header): read again.
  while (!parser.is_done() && body.size == room) {
    auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, kToken);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::pair{ec, room - body.size};
  }
  while (!parser.is_done() && body.size > 0 && buffer.size() > 0) {
    boost::system::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) break;
    if (ec) co_return std::pair{ec, room - body.size};
    if (used == 0) break;
  }
  co_return std::pair{boost::system::error_code{}, room - body.size};
}

}  // namespace

// Forwards one ordinary request, writes the answer and logs it. Returns
// whether the client connection may carry another request.
asio::awaitable<bool> Exchange::HandleProxy(Request& req, RequestBody* body) {
  auto start = Clock::now();
  auto started = std::chrono::steady_clock::now();
  HTTPLogEntry entry;
  entry.ID = s_.nextRequestID();
  entry.Timestamp = start;
  entry.Method = std::string(req.method_string());
  entry.URL = RequestURL(req);
  entry.RequestHeaders = JoinHeaders(req, false);
  if (auto len = req.payload_size(); req.has_content_length() && len && *len >= 1 && *len < kCaptureLimit) {
    entry.RequestBody = req.body();
  }
  Sent sent;
  sent.keepAlive = req.keep_alive();
  sent.entry = &entry;
  sent.started = started;
  // A failure nobody foresaw (an allocation that fails on a huge page) ends
  // this exchange, not the connection's bookkeeping: the browser gets a 502
  // when nothing has gone out yet, else the connection closes.
  std::optional<Error> crashed;
  try {
    co_await forward(req, sent, body);
  } catch (...) {
    crashed = Error(DescribeException(std::current_exception()));
  }
  // What the browser has not sent of its body would be read as its next
  // request.
  if (body && !body->parser.is_done()) sent.keepAlive = false;
  if (crashed) {
    Logf("[Proxy {}] {} {}: {}", s_.config.ID, req.method_string(), req.target(), crashed->Message());
    if (sent.answered) {
      sent.keepAlive = false;
    } else {
      sent.ResetAnswer();
      co_await errorHandler(req, *crashed, sent);
    }
  }
  record(sent);
  co_return sent.keepAlive;
}

// Relays a WebSocket upgrade to the target; the connection is the relay's
// from here on.
asio::awaitable<void> Exchange::HandleWebSocket(Request& req) {
  HTTPLogEntry entry;
  entry.ID = s_.nextRequestID();
  entry.Timestamp = Clock::now();
  entry.Method = std::string(req.method_string());
  entry.URL = RequestURL(req);
  entry.RequestHeaders = JoinHeaders(req, false);
  entry.StatusCode = 101;
  s_.logger->LogHTTP(std::move(entry));

  auto ex = co_await asio::this_coro::executor;
  Sent sent;
  sent.keepAlive = false;
  // Until the target has answered, a stop cancels the upgrade; the relay
  // that follows is left alone.
  auto slot = std::make_shared<CancelSlot>(ex);
  auto cancelReg = s_.serverCtx.OnDone([slot] { slot->Cancel(); });
  auto up = co_await connect(ex, *slot);
  if (!up) {
    co_await errorHandler(req, up.error(), sent);
    co_return;
  }
  auto conn = std::move(*up);
  Request out = outgoing(req, true);
  // The answer to an upgrade needs no compile: its own, shorter, limit.
  Watchdog dog(s_.deadlines, ex);
  dog.Arm(s_.config.UpgradeTimeout, conn);
  auto [wec, wn] = co_await http::async_write(conn->socket, out, kToken);
  if (wec) {
    dog.Disarm();
    Error error = s_.serverCtx.Done() ? Error(ErrCanceled)
                  : dog.Fired()       ? Error(fmt::format("write tcp {}: i/o timeout", s_.target.host))
                                      : NetError("write tcp", s_.target.host, wec);
    co_await errorHandler(req, error, sent);
    co_return;
  }
  http::response_parser<http::empty_body> hp;
  hp.header_limit(kHeaderLimit);
  auto [rec, rn] = co_await http::async_read_header(conn->socket, conn->buffer, hp, kToken);
  dog.Disarm();
  if (rec) {
    Error error = readError(rec, dog);
    co_await errorHandler(req, error, sent);
    co_return;
  }
  if (hp.get().result_int() != 101) {
    // The target declined the upgrade: pass its answer on.
    http::response_parser<http::string_body> sp{std::move(hp)};
    sp.body_limit(kMaxRequestBody);
    dog.Arm(s_.config.IdleTimeout, conn);
    auto [bec, bn] = co_await http::async_read(conn->socket, conn->buffer, sp, kToken);
    dog.Disarm();
    if (bec) {
      Error error = bodyError(bec, dog);
      co_await errorHandler(req, error, sent);
      co_return;
    }
    auto res = sp.release();
    RemoveHopByHop(res, false, false);
    res.keep_alive(false);
    res.prepare_payload();
    co_await writeWhole(res, sent);
    co_return;
  }
  slot->Set(nullptr);
  cancelReg.Reset();
  auto res = hp.release();
  auto [cec, cn] = co_await http::async_write(*client_, res, kToken);
  if (cec) co_return;
  // Bytes the target sent right after its 101 go to the client first.
  if (conn->buffer.size() > 0) {
    auto [lec, ln] = co_await asio::async_write(*client_, conn->buffer.data(), kToken);
    if (lec) co_return;
    conn->buffer.consume(conn->buffer.size());
  }
  auto upSocket = std::shared_ptr<tcp::socket>(conn, &conn->socket);
  asio::co_spawn(ex, pump(client_, upSocket), LogIfThrown(fmt::format("[Proxy {}] WebSocket relay", s_.config.ID)));
  co_await pump(upSocket, client_);
}

// Logs the exchange of sent, once, with what has been sent so far.
void Exchange::record(Sent& sent) {
  if (sent.entry == nullptr) return;
  HTTPLogEntry& entry = *sent.entry;
  sent.entry = nullptr;
  entry.StatusCode = sent.status;
  entry.ResponseHeaders = std::move(sent.headers);
  entry.ResponseBody = sent.LogBody();
  entry.Duration = std::chrono::steady_clock::now() - sent.started;
  s_.pageTracker->TrackHTTPRequest(entry);
  s_.logger->LogHTTP(std::move(entry));
}

asio::awaitable<void> Exchange::errorHandler(const Request& req, Error error, Sent& sent) {
  HTTPLogEntry entry;
  entry.ID = s_.nextRequestID();
  entry.Timestamp = Clock::now();
  entry.Method = std::string(req.method_string());
  entry.URL = RequestURL(req);
  entry.StatusCode = 502;
  entry.Error = error.Message();
  s_.logger->LogHTTP(std::move(entry));

  const std::string& target = s_.target.text;
  std::string message;
  if (Is(error, ErrCanceled)) {
    message = fmt::format(
        "Proxy Error: Request canceled. The proxy may be shutting down, or the target server ({}) is unavailable.",
        target);
  } else if (Is(error, ErrConnectionRefused)) {
    message = fmt::format("Proxy Error: Cannot connect to target server {}. Make sure the server is running.", target);
  } else if (Is(error, ErrHostNotFound)) {
    message = fmt::format("Proxy Error: Cannot resolve target host {}. Check the target URL.", target);
  } else {
    message = fmt::format("Proxy Error: {} (target: {})", error.Message(), target);
  }
  auto res = PlainTextResponse(http::status::bad_gateway, 11, message);
  res.keep_alive(sent.keepAlive);
  res.prepare_payload();
  co_await writeWhole(res, sent);
}

std::string Exchange::proxyHost() const {
  std::lock_guard lock(s_.addrMu);
  return getProxyHost(s_.listenAddr);
}

// Why reading a body failed: a stop, an idle limit or the network.
Error Exchange::bodyError(const boost::system::error_code& ec, const Watchdog& dog) const {
  if (s_.serverCtx.Done()) return Error(ErrCanceled);
  if (dog.Fired()) return Error(fmt::format("read tcp {}: i/o timeout", s_.target.host));
  return NetError("read tcp", s_.target.host, ec);
}

Error Exchange::readError(const boost::system::error_code& ec, const Watchdog& dog) const {
  if (s_.serverCtx.Done()) return Error(ErrCanceled);
  if (dog.Fired()) return Error("timeout awaiting response headers");
  return NetError("read tcp", s_.target.host, ec);
}

Request Exchange::outgoing(const Request& req, bool upgrade) const {
  Request out;
  out.base() = req.base();
  out.target(UpstreamTarget(s_.target, req.target()));
  out.version(11);
  RemoveHopByHop(out, upgrade, false);
  out.erase(http::field::expect);  // the body is already here
  std::string incomingHost(req[http::field::host]);
  out.set(http::field::host, s_.target.host);
  std::string forwardedFor;
  auto [first, last] = req.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    if (!forwardedFor.empty()) forwardedFor += ", ";
    forwardedFor += std::string(it->value());
  }
  out.set("X-Forwarded-For", forwardedFor.empty() ? clientIP_ : forwardedFor + ", " + clientIP_);
  out.set("X-Forwarded-Host", incomingHost);
  out.set("X-Forwarded-Proto", "http");
  if (upgrade) {
    out.set(http::field::connection, "Upgrade");
  } else {
    out.body() = req.body();
    out.keep_alive(true);
    out.prepare_payload();
    if (req.body().empty() && !req.has_content_length()) out.erase(http::field::content_length);
  }
  return out;
}

asio::awaitable<Result<std::shared_ptr<Upstream>>> Exchange::connect(asio::any_io_executor ex, CancelSlot& slot) {
  auto conn = std::make_shared<Upstream>(ex);
  slot.Set(conn);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(s_.target.hostName, s_.target.port, kToken);
  if (rec) co_return Fail(NetError("dial tcp", s_.target.hostName, rec));
  Watchdog dog(s_.deadlines, ex);
  dog.Arm(kConnectTimeout, conn);
  auto [cec, ep] = co_await asio::async_connect(conn->socket, endpoints, kToken);
  dog.Disarm();
  if (s_.serverCtx.Done()) co_return Fail(Error(ErrCanceled));
  if (dog.Fired()) co_return Fail("dial tcp {}: i/o timeout", s_.target.host);
  if (cec) co_return Fail(NetError("dial tcp", s_.target.host, cec));
  boost::system::error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);
  co_return conn;
}

// Sends the request and reads the response header; a pooled connection
// that the target had already closed is replaced once. On success dog is
// still armed on the connection, for the caller to watch the body with.
asio::awaitable<Result<std::shared_ptr<Upstream>>> Exchange::send(const Request& out, RequestBody* body, bool head,
                                                        std::optional<http::response_parser<http::empty_body>>& hp,
                                                        CancelSlot& slot, Watchdog& dog) {
  // A request may go again on a fresh connection only when repeating it
  // is harmless, and its body is at hand.
  auto m = out.method();
  bool replayable = !body && (m == http::verb::get || m == http::verb::head || m == http::verb::options ||
                              m == http::verb::trace);
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Upstream> conn = attempt == 0 ? s_.pool.Take(!replayable) : nullptr;
    if (!conn) {
      auto fresh = co_await connect(ex, slot);
      if (!fresh) co_return fresh;
      conn = std::move(*fresh);
    }
    slot.Set(conn);
    if (s_.serverCtx.Done()) co_return Fail(Error(ErrCanceled));
    bool reused = conn->reused;
    if (body) {
      auto r = co_await sendStreamed(out, *body, conn, dog);
      dog.Disarm();
      if (r.ec) {
        if (r.browser) {
          if (dog.Fired()) {
            co_return Fail(Error(ErrBrowserBody, fmt::format("the browser sent no body data for {} ms",
                                                             s_.config.IdleTimeout.count())));
          }
          co_return Fail(Error(malformed(r.ec) ? ErrMalformedBody : ErrBrowserBody,
                               fmt::format("reading the request body: {}", ToLower(r.ec.message()))));
        }
        if (!r.started && reused && !s_.serverCtx.Done()) continue;
        if (s_.serverCtx.Done()) co_return Fail(Error(ErrCanceled));
        if (dog.Fired()) co_return Fail("write tcp {}: i/o timeout", s_.target.host);
        co_return Fail(NetError("write tcp", s_.target.host, r.ec));
      }
    } else {
      auto [wec, wn] = co_await http::async_write(conn->socket, out, kToken);
      if (wec) {
        if (reused && !s_.serverCtx.Done()) continue;
        co_return Fail(s_.serverCtx.Done() ? Error(ErrCanceled) : NetError("write tcp", s_.target.host, wec));
      }
    }
    dog.Arm(s_.config.ResponseHeaderTimeout, conn);
    for (;;) {  // informational answers (100 Continue) come before the real one
      hp.emplace();
      hp->header_limit(kHeaderLimit);
      hp->body_limit(boost::none);
      if (head) hp->skip(true);
      auto [rec, rn] = co_await http::async_read_header(conn->socket, conn->buffer, *hp, kToken);
      if (rec) {
        dog.Disarm();
        if (reused && replayable && !hp->got_some() && !dog.Fired() && !s_.serverCtx.Done()) {
          break;  // a pooled connection the target had closed: once more on a fresh one
        }
        co_return Fail(readError(rec, dog));
      }
      int status = hp->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        dog.Extend(s_.config.ResponseHeaderTimeout);
        continue;
      }
      co_return conn;
    }
  }
}

asio::awaitable<Exchange::BodySent> Exchange::sendStreamed(const Request& out, RequestBody& body,
                                                           const std::shared_ptr<Upstream>& conn, Watchdog& dog) {
  BodySent r;
  http::request<http::buffer_body> msg;
  msg.base() = out.base();
  if (auto length = body.parser.content_length()) {
    msg.content_length(*length);
  } else {
    msg.erase(http::field::content_length);
    msg.chunked(true);
  }
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = true;
  http::request_serializer<http::buffer_body> sr{msg};
  // One idle limit on both sides while the body moves: a browser that stops
  // sending and a target that stops taking alike.
  dog.Arm(s_.config.IdleTimeout, conn);
  auto [hec, hn] = co_await http::async_write_header(conn->socket, sr, kToken);
  if (hec) {
    r.ec = hec;
    co_return r;
  }
  if (!streamBuf_) streamBuf_ = std::make_unique_for_overwrite<char[]>(kStreamChunk);
  char* const buf = streamBuf_.get();
  while (!sr.is_done()) {
    dog.Extend(s_.config.IdleTimeout);
    auto [rec, got] = co_await readPiece(*client_, body.buffer, body.parser, buf, kStreamChunk);
    r.started = true;
    if (rec) {
      r.ec = rec;
      r.browser = true;
      co_return r;
    }
    // An empty piece goes out only as the end of the body.
    msg.body().data = got > 0 ? buf : nullptr;
    msg.body().size = got;
    msg.body().more = !body.parser.is_done();
    dog.Extend(s_.config.IdleTimeout);
    auto [wec, wn] = co_await http::async_write(conn->socket, sr, kToken);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) {
      r.ec = wec;
      co_return r;
    }
  }
  co_return r;
}

asio::awaitable<void> Exchange::forward(const Request& req, Sent& sent, RequestBody* body) {
  auto ex = co_await asio::this_coro::executor;
  Request out = outgoing(req, false);
  bool head = req.method() == http::verb::head;
  std::optional<http::response_parser<http::empty_body>> hp;

  auto slot = std::make_shared<CancelSlot>(ex);
  auto cancelReg = s_.serverCtx.OnDone([slot] { slot->Cancel(); });
  // One limit for the whole exchange: the wait for the response header,
  // then the body's idle time, both ways.
  Watchdog dog(s_.deadlines, ex, client_);
  auto conn = co_await send(out, body, head, hp, *slot, dog);
  if (!conn) {
    if (body && !body->parser.is_done()) sent.keepAlive = false;
    if (Is(conn.error(), ErrBrowserBody) || Is(conn.error(), ErrMalformedBody)) {
      // The target saw a request cut short; the exchange is not logged, and
      // only a malformed body is answered.
      Logf("[Proxy {}] {} {}: {}; connection closed", s_.config.ID, req.method_string(), req.target(),
           conn.error().Message());
      sent.entry = nullptr;
      if (Is(conn.error(), ErrMalformedBody)) {
        auto res = ClosingTextResponse(http::status::bad_request, "400 Bad Request");
        co_await writeWhole(res, sent);
      }
      co_return;
    }
    co_await errorHandler(req, conn.error(), sent);
    co_return;
  }
  dog.Extend(s_.config.IdleTimeout);

  auto& header = hp->get();
  RemoveHopByHop(header, false, true);
  modifyHeaders(header);
  int status = header.result_int();
  bool bodyless = head || status == 204 || status == 304;
  http::response_parser<http::buffer_body> bp{std::move(*hp)};
  if (!bodyless && ShouldInject(bp.get()[http::field::content_type])) {
    auto length = bp.content_length();
    if (!length || *length <= s_.config.MaxPageSize) {
      co_await forwardHTML(req, bp, *conn, sent, dog);
      co_return;
    }
    Logf("[Proxy {}] {} {}: page of {} bytes is over the {}-byte limit; forwarded without instrumentation",
         s_.config.ID, req.method_string(), req.target(), *length, s_.config.MaxPageSize);
  }
  co_await streamBody(req, bp, *conn, sent, dog, {});
}

// Streams the body through, keeping its first bytes for the log; prefix
// is body already read (and kept), to go out first.
asio::awaitable<void> Exchange::streamBody(const Request& req, http::response_parser<http::buffer_body>& bp,
                                 std::shared_ptr<Upstream> conn, Sent& sent, Watchdog& dog,
                                 std::string_view prefix) {
  auto& up = *conn;
  auto& res = bp.get();
  const int status = res.result_int();
  res.version(11);
  bool framed = status == 204 || status == 304 || bp.is_done() || res.chunked() || res.has_content_length();
  if (!framed) sent.keepAlive = false;  // the body ends when the connection does
  res.keep_alive(sent.keepAlive);
  sent.status = status;
  sent.headers = JoinHeaders(res, true);

  if (!streamBuf_) streamBuf_ = std::make_unique_for_overwrite<char[]>(kStreamChunk);
  char* const buf = streamBuf_.get();
  // Room for a whole piece in one read from the socket.
  up.buffer.reserve(kStreamChunk);
  http::serializer<false, http::buffer_body> sr{res};
  bool upstreamOK = true;
  do {
    if (!prefix.empty()) {
      res.body().data = const_cast<char*>(prefix.data());
      res.body().size = prefix.size();
      res.body().more = !bp.is_done();
      prefix = {};
    } else if (!bp.is_done()) {
      dog.Extend(s_.config.IdleTimeout);
      auto [ec, got] = co_await readPiece(up.socket, up.buffer, bp, buf, kStreamChunk);
      if (ec) {
        Error error = bodyError(ec, dog);
        if (!sent.answered) {
          // Nothing has gone out yet: the browser can still get a 502.
          dog.Disarm();
          boost::system::error_code ignored;
          up.socket.close(ignored);
          sent.ResetAnswer();
          co_await errorHandler(req, error, sent);
          co_return;
        }
        upstreamOK = false;
        Logf("[Proxy {}] {} {}: target failed mid-response: {}", s_.config.ID, req.method_string(), req.target(),
             error.Message());
        break;
      }
      sent.Keep(buf, got);
      res.body().size = got;
      // An empty buffer would go out as a zero-length chunk, which ends a
      // chunked body; with no data the serializer writes the end once.
      res.body().data = got > 0 ? buf : nullptr;
      res.body().more = !bp.is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    if (!res.body().more) record(sent);  // the last write: the log has the exchange first
    dog.Extend(s_.config.IdleTimeout);
    sent.answered = true;
    auto [wec, wn] = co_await http::async_write(*client_, sr, kToken);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) {
      if (dog.Fired()) {
        Logf("[Proxy {}] {} {}: the client took no data for {} ms; connection closed", s_.config.ID,
             req.method_string(), req.target(), s_.config.IdleTimeout.count());
      }
      upstreamOK = false;  // the client went away; the target's answer is unfinished
      sent.keepAlive = false;
      break;
    }
  } while (!bp.is_done() && !sr.is_done());
  dog.Disarm();
  if (!upstreamOK) {
    // Headers are out already: all we can do is end the connection.
    sent.keepAlive = false;
    boost::system::error_code ignored;
    up.socket.close(ignored);
    client_->shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  if (bp.keep_alive() && !s_.serverCtx.Done()) {
    up.reused = false;
    s_.pool.Put(std::move(conn));
  } else {
    boost::system::error_code ignored;
    up.socket.close(ignored);
  }
  if (sr.is_done() && res.need_eof()) sent.keepAlive = false;
}

// Reads an HTML page whole (up to the page limit) for rewriting and
// injection; a larger page goes on streaming unchanged.
asio::awaitable<void> Exchange::forwardHTML(const Request& req, http::response_parser<http::buffer_body>& bp,
                                  std::shared_ptr<Upstream> conn, Sent& sent, Watchdog& dog) {
  const size_t limit = s_.config.MaxPageSize;
  auto& msg = bp.get();
  std::string page;
  size_t filled = 0;
  // A declared length is within the limit here; otherwise the page grows
  // as it comes, to one byte past the limit at most.
  if (auto length = bp.content_length()) {
    page.resize(static_cast<size_t>(*length));
  } else {
    page.resize(std::min(kReadBuffer, limit + 1));
  }
  // Reads take what fits in the buffer's free room: give it room for big
  // pieces rather than a few KiB at a time.
  conn->buffer.reserve(kReadBuffer);
  while (!bp.is_done()) {
    if (filled == page.size()) {
      if (page.size() > limit) break;
      page.resize(std::min(std::max(page.size() * 2, kReadBuffer), limit + 1));
    }
    msg.body().data = page.data() + filled;
    msg.body().size = page.size() - filled;
    dog.Extend(s_.config.IdleTimeout);
    auto [ec, n] = co_await http::async_read(conn->socket, conn->buffer, bp, kToken);
    if (ec == http::error::need_buffer) ec = {};
    filled = page.size() - msg.body().size;
    if (ec) {
      Error error = bodyError(ec, dog);
      dog.Disarm();
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      co_await errorHandler(req, error, sent);
      co_return;
    }
  }
  page.resize(filled);
  if (!bp.is_done()) {
    Logf("[Proxy {}] {} {}: page is over the {}-byte limit; forwarded without instrumentation", s_.config.ID,
         req.method_string(), req.target(), limit);
    sent.Keep(page.data(), page.size());
    co_await streamBody(req, bp, std::move(conn), sent, dog, page);
    co_return;
  }
  dog.Disarm();
  bool reuse = bp.keep_alive();
  if (reuse && !s_.serverCtx.Done()) {
    conn->reused = false;
    s_.pool.Put(std::move(conn));
  } else {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }
  http::response<http::string_body> res;
  res.base() = std::move(msg.base());
  res.body() = std::move(page);
  res.erase(http::field::transfer_encoding);
  std::string encoding(res[http::field::content_encoding]);
  std::string enc = ToLower(encoding);
  // Any encoding but gzip and deflate: the page goes out as the target sent it.
  if (enc.empty() || enc.find("gzip") != std::string::npos || enc.find("deflate") != std::string::npos) {
    // Decoding, rewriting and injecting is the proxy's heaviest work: it
    // runs on the compute pool while the event loop serves other requests.
    // Whatever it throws becomes a 502 here, where its request is known.
    std::optional<Error> failure;
    bool rewritten = false, tooLarge = false, crashed = false;
    size_t at = 0;  // where the bundle goes
    auto work = [this, &res, &encoding, &failure, &rewritten, &tooLarge, &crashed, &at, limit,
                 host = proxyHost()]() -> asio::awaitable<void> {
      try {
        if (s_.config.RewriteHookForTest) s_.config.RewriteHookForTest();
        auto decoded = decodeHTMLBody(encoding, std::move(res.body()), limit);
        if (!decoded) {
          failure = decoded.error();
        } else if (!*decoded) {
          tooLarge = true;  // the body is untouched
        } else {
          res.body() = rewriteURLsInBody(**decoded, s_.target.host, host);
          at = InstrumentationOffset(res.body());
          rewritten = true;
        }
      } catch (...) {
        failure = Error(fmt::format("rewriting the page failed: {}", DescribeException(std::current_exception())));
        crashed = true;
      }
      co_return;
    };
    auto [thrown] = co_await asio::co_spawn(*s_.compute, std::move(work), asio::as_tuple(asio::use_awaitable));
    if (thrown) {
      failure = Error(fmt::format("rewriting the page failed: {}", DescribeException(thrown)));
      crashed = true;
    }
    if (failure) {
      if (crashed) Logf("[Proxy {}] {} {}: {}", s_.config.ID, req.method_string(), req.target(), failure->Message());
      Error error = *failure;
      co_await errorHandler(req, error, sent);
      co_return;
    }
    if (tooLarge) {
      Logf("[Proxy {}] {} {}: page inflates past the {}-byte limit; forwarded without instrumentation",
           s_.config.ID, req.method_string(), req.target(), limit);
    }
    if (rewritten) {
      res.erase(http::field::content_encoding);
      co_await writeInjected(res, at, sent);
      co_return;
    }
  }
  res.version(11);
  res.keep_alive(sent.keepAlive);
  res.prepare_payload();
  co_await writeWhole(res, sent);
}

// Location and Set-Cookie keep the browser on the proxy.
template <typename Fields>
void Exchange::modifyHeaders(Fields& header) {
  std::string host = proxyHost();
  if (auto it = header.find(http::field::location); it != header.end()) {
    std::string rewritten = rewriteURL(it->value(), s_.target.host, host);
    if (rewritten != it->value()) header.set(http::field::location, rewritten);
  }
  std::vector<std::string> cookies;
  bool changed = false;
  for (auto it = header.find(http::field::set_cookie); it != header.end() && it->name() == http::field::set_cookie;
       ++it) {
    std::string cookie(it->value());
    if (ToLower(cookie).find("domain=") != std::string::npos) {
      auto rewritten = rewriteCookieDomain(cookie, s_.target.hostName);
      changed = changed || rewritten != cookie;
      cookie = std::move(rewritten);
    }
    cookies.push_back(std::move(cookie));
  }
  if (changed) {
    header.erase(http::field::set_cookie);
    for (auto& c : cookies) header.insert(http::field::set_cookie, c);
  }
}

// Writes the page with the bundle inserted at offset at: the header, then
// the page's two halves around the shared bundle in one gathered write,
// without building the injected copy.
asio::awaitable<void> Exchange::writeInjected(http::response<http::string_body>& res, size_t at, Sent& sent) {
  const std::string& bundle = scripts::GetCombinedScript();
  const std::string& page = res.body();
  http::response<http::empty_body> head;
  head.base() = std::move(res.base());
  head.version(11);
  head.keep_alive(sent.keepAlive);
  head.content_length(page.size() + bundle.size());
  sent.status = head.result_int();
  sent.headers = JoinHeaders(head, true);
  std::array<asio::const_buffer, 3> parts{asio::buffer(page.data(), at), asio::buffer(bundle),
                                          asio::buffer(page.data() + at, page.size() - at)};
  for (const auto& part : parts) sent.Keep(static_cast<const char*>(part.data()), part.size());
  http::serializer<false, http::empty_body> sr{head};
  // A browser that stops reading must not hold the connection for ever.
  Watchdog dog(s_.deadlines, client_->get_executor(), client_);
  dog.Arm(s_.config.IdleTimeout, nullptr);
  sent.answered = true;
  auto [hec, hn] = co_await http::async_write_header(*client_, sr, kToken);
  if (hec) {
    sent.keepAlive = false;
    co_return;
  }
  record(sent);  // before the last write: the log has the exchange first
  dog.Extend(s_.config.IdleTimeout);
  auto [ec, n] = co_await asio::async_write(*client_, parts, kToken);
  if (ec) sent.keepAlive = false;
}

template <typename Message>
asio::awaitable<void> Exchange::writeWhole(Message& res, Sent& sent) {
  sent.status = res.result_int();
  sent.headers = JoinHeaders(res, true);
  sent.Keep(res.body().data(), res.body().size());
  record(sent);  // before the write: the log has the exchange first
  Watchdog dog(s_.deadlines, client_->get_executor(), client_);
  dog.Arm(s_.config.IdleTimeout, nullptr);
  sent.answered = true;
  auto [ec, n] = co_await http::async_write(*client_, res, kToken);
  if (ec) sent.keepAlive = false;
}

asio::awaitable<void> Exchange::pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buf.get(), kRelayChunk), kToken);
    if (rec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.get(), n), kToken);
    if (wec) break;
  }
  // One side is done: end both, so the other pump ends too.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->close(ignored);
  to->close(ignored);
}

}  // namespace zelk::proxy
