/*
 * Performs single HTTP requests and holds WebSocket connections, turning Asio coroutines into
 * calls that block the caller. Both paths parse the URL into a Target, then share the same connect
 * and TLS handshake steps, and stepError maps what goes wrong to the caller's sentinels. Fetch
 * runs its own io_context on the calling thread and drops everything at the end. A WebSocket
 * instead owns an io_context with one thread, and all work on its stream is posted there, so the
 * stream needs no lock. The caller waits on a promise that the posted work fulfils.
 */
#include "internal/net/client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "internal/base/task_log.h"
#include "internal/base/text.h"

namespace zelk::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each co_await return its error code as the first element of a tuple instead of throwing,
// so every step can name itself in its error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "zelk/0.5.1";

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string hostPort;  // for the Host header
  std::string port;
  std::string path;      // path and query
};

// Compares text only, without a lookup. The host must come without brackets: [::1] in a URL has to
// arrive here as ::1.
bool isLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Accepts https and wss anywhere; http and ws only to a loopback host, so a
// request never leaves the machine in clear text.
Result<Target> parseTarget(std::string_view text, bool websocketScheme) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(Error(ErrBadURL, fmt::format("invalid URL {}: {}", Quote(text), parsed.error().message())));
  const auto& u = *parsed;
  Target t;
  std::string scheme = ToLower(u.scheme());
  // The flag picks the accepted pair, so Fetch refuses wss and Dial refuses https. The scheme was
  // lowered first, so HTTPS matches too.
  std::string_view secure = websocketScheme ? "wss" : "https";
  std::string_view plain = websocketScheme ? "ws" : "http";
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return Fail(Error(ErrBadURL, fmt::format("invalid URL {}: scheme must be {}", Quote(text), secure)));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Fail(Error(ErrBadURL, fmt::format("invalid URL {}: no host", Quote(text))));
  if (!t.tls && !isLoopbackHost(t.host)) {
    return Fail(Error(ErrBadURL, fmt::format("invalid URL {}: {} is allowed for loopback hosts only", Quote(text), plain)));
  }
  // The port used for connecting gets a default, while hostPort keeps the authority as written:
  // with no port in an https URL, port is 443 but the Host header carries none.
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostPort = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

// The step only words the message; the sentinel follows from the error code or its category. The
// timeout test comes first, so an expired deadline gives ErrTimeout whichever step was waiting.
Error stepError(std::string_view step, const Target& t, const error_code& ec) {
  if (ec == beast::error::timeout) return Error(ErrTimeout, fmt::format("{} {}: i/o timeout", step, t.hostPort));
  // The HTTP body cap and the WebSocket message cap report different codes; both become the one
  // sentinel.
  if (ec == http::error::body_limit || ec == websocket::error::message_too_big)
    return Error(ErrResponseTooLarge, fmt::format("{} {}: response too large", step, t.hostPort));
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
    return Error(ErrTLS, fmt::format("TLS handshake with {}: {}", t.hostPort, ec.message()));
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Errorf("{} {}: {}", step, t.hostPort, ErrnoError(ec.value()));
  // The peer closed the connection before the answer was complete. These codes are not in the
  // system category, so the errno branch above does not catch them.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return Errorf("{} {}: {}", step, t.hostPort, Error(ErrConnectionLost));
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return Errorf("{} {}: {}", step, t.hostPort, Error(ErrHostNotFound));
  return Errorf("{} {}: {}", step, t.hostPort, ec.message());
}

// Failing to load the trust store is an error here, before any connection is made, rather than a
// later verification failure that would be harder to explain.
Result<std::shared_ptr<ssl::context>> newTLSContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Fail("loading the system's trusted certificates: {}", ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail("TLS verify mode: {}", ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Verification of the peer's chain and of its name, and SNI for names.
Result<> prepareTLS(ssl::stream<beast::tcp_stream>& stream, const Target& t) {
  // SNI carries host names only, not IP addresses, so a literal address skips it. OpenSSL returns
  // 1 on success.
  if (!isIPLiteral(t.host) && SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()) != 1)
    return Fail(Error(ErrTLS, fmt::format("TLS with {}: cannot set the server name", t.hostPort)));
  error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  // Chain verification alone would accept a valid certificate issued for another host; this
  // callback also matches the name or IP address. It takes the bare host, without port or
  // brackets, and must be set before the handshake.
  if (!ec) stream.set_verify_callback(ssl::host_name_verification(t.host), ec);
  if (ec) return Fail(Error(ErrTLS, fmt::format("TLS with {}: {}", t.hostPort, ec.message())));
  return {};
}

asio::awaitable<Result<>> connect(beast::tcp_stream& tcp, const Target& t, const Timeouts& d) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The clock starts before the lookup, so a lookup of 4 s leaves 6 s of a 10 s limit for
  // connecting. That remainder covers all the resolved addresses together, not each one.
  tcp.expires_after(d.Connect);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return Fail(stepError("lookup", t, rec));
  auto [cec, ep] = co_await tcp.async_connect(results, kTuple);
  if (cec) co_return Fail(stepError("dial tcp", t, cec));
  co_return Result<>();
}

asio::awaitable<Result<>> handshake(ssl::stream<beast::tcp_stream>& stream, const Target& t, const Timeouts& d) {
  if (auto r = prepareTLS(stream, t); !r) co_return r;
  // The timer lives in the tcp_stream at the bottom. Setting it here replaces the connect
  // deadline, which would otherwise run on into the handshake.
  beast::get_lowest_layer(stream).expires_after(d.Handshake);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return Fail(stepError("TLS handshake", t, ec));
  co_return Result<>();
}

// Works on a plain or a TLS stream alike; the stream must already be connected and, for TLS,
// shaken.
template <typename Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, const Request& req, const Target& t) {
  auto& lowest = beast::get_lowest_layer(stream);
  // 11 means HTTP/1.1. Method names are case-sensitive, so "get" is unknown and is refused before
  // anything is sent.
  http::request<http::string_body> msg{http::string_to_verb(req.Method), t.path, 11};
  if (msg.method() == http::verb::unknown) co_return Fail("unknown HTTP method {}", Quote(req.Method));
  msg.set(http::field::host, t.hostPort);
  msg.set(http::field::user_agent, kUserAgent);
  // set replaces an earlier field of the same name, so a caller's header overrides the Host and
  // User-Agent above, and of two entries with one name only the last is sent.
  for (const auto& [name, value] : req.Header) msg.set(name, value);
  msg.body() = req.Body;
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  msg.prepare_payload();
  lowest.expires_after(req.Deadlines.Write);
  auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
  if (wec) co_return Fail(stepError("write", t, wec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Both limits must be in place before the first read. Exceeding the header limit is reported as
  // a plain read error, not as ErrResponseTooLarge.
  parser.body_limit(req.MaxResponseBytes);
  parser.header_limit(64 * 1024);
  while (!parser.is_done()) {
    // Renewed on every pass, so it limits silence and not the total time: with a 120 s limit, a
    // peer sending a little every 100 s is never cut off here. Only the context bounds the whole.
    lowest.expires_after(req.Deadlines.Read);
    auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    if (rec) co_return Fail(stepError("read", t, rec));
  }
  auto res = parser.release();
  Response out;
  out.Status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.Body = std::move(res.body());
  co_return out;
}

// Sets out on each path that returns normally; out stays empty only if an exception ends the task.
// The references point into Fetch's frame, which must outlive the coroutine.
asio::awaitable<void> fetchTask(const Request& req, const Target& t, std::shared_ptr<ssl::context> tls,
                                std::optional<Result<Response>>& out) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  auto connected = co_await connect(tcp, t, req.Deadlines);
  if (!connected) {
    out = Fail(connected.error());
    co_return;
  }
  if (!t.tls) {
    out = co_await exchange(tcp, req, t);
    co_return;
  }
  // The stream takes over the connected socket, so tcp must not be used after this. tls is
  // non-null here because Fetch creates it whenever the target needs TLS.
  ssl::stream<beast::tcp_stream> stream(std::move(tcp), *tls);
  auto shaken = co_await handshake(stream, t, req.Deadlines);
  if (!shaken) {
    out = Fail(shaken.error());
    co_return;
  }
  out = co_await exchange(stream, req, t);
}

// Runs io on this thread until the task set done, the context ends or its
// deadline passes; the task's objects die with io.
template <typename T>
Result<T> runUntilDone(const Context& ctx, asio::io_context& io, std::optional<Result<T>>& out) {
  // Stopping the io_context wakes this thread out of its wait; io.stop may be called from another
  // thread.
  Context::Registration reg = ctx.OnDone([&io] { io.stop(); });
  // With a deadline, handlers run one at a time so that out and the clock are checked between
  // them. The io_context also counts as stopped once it has no work left, which ends the loop
  // after a task that threw. Without a deadline, run returns when the work is done or io is
  // stopped.
  if (auto deadline = ctx.Deadline()) {
    while (!out && !io.stopped() && Context::Clock::now() < *deadline) io.run_one_until(*deadline);
  } else {
    io.run();
  }
  // The callback refers to io, which the caller destroys soon after this returns.
  reg.Reset();
  // A result that is already there wins over a cancellation arriving at the same moment.
  if (out) return std::move(*out);
  if (auto err = ctx.Err()) return Fail(*err);
  // The loop can notice the deadline by its own clock before the context reports an error, so the
  // deadline is tested again here.
  if (auto deadline = ctx.Deadline(); deadline && Context::Clock::now() >= *deadline)
    return Fail(Error(ErrDeadlineExceeded));
  return Fail("request ended without an answer");
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  std::string want = ToLower(name);
  for (const auto& [k, v] : Header)
    if (ToLower(k) == want) return v;
  return {};
}

Result<Response> Fetch(const Context& ctx, const Request& request) {
  auto target = parseTarget(request.URL, false);
  if (!target) return Fail(target.error());
  if (auto err = ctx.Err()) return Fail(*err);
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    auto made = newTLSContext();
    if (!made) return Fail(made.error());
    tls = *made;
  }
  // Declared before io so that it outlives it: destroying io destroys a task still suspended, and
  // that task holds references to out and target.
  std::optional<Result<Response>> out;
  asio::io_context io;
  asio::co_spawn(io, fetchTask(request, *target, tls, out), LogIfThrown("HTTPS request"));
  return runUntilDone(ctx, io, out);
}

// ---- WebSocket ----

struct WebSocket::Impl {
  using Secure = websocket::stream<ssl::stream<beast::tcp_stream>>;
  using Plain = websocket::stream<beast::tcp_stream>;

  // Declared before ws and so destroyed after it, since the streams refer to this io_context.
  asio::io_context io;
  // Keeps io.run from returning while no operation is pending, such as between two reads.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<ssl::context> tls;
  // Empty until the TCP connection stands; dialTask then puts in the stream type that fits the
  // scheme.
  std::variant<std::monostate, Secure, Plain> ws;
  Target target;
  Options options;
  std::string subprotocol;
  beast::flat_buffer readBuffer;
  // While dialling (on the connection's thread only): the stream not yet
  // in ws, and whether the caller gave up.
  beast::tcp_stream* connecting = nullptr;
  bool canceled = false;
  std::thread thread;

  Impl() {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() { shutdown(); }

  // Calls fn with a pointer to the current stream, or with a null pointer before there is one, so
  // fn must test for null. It is instantiated for both stream types and has to return the same
  // type for each, hence the dummy return 0 in the callers.
  template <typename Fn>
  auto visit(Fn&& fn) {
    return std::visit(
        [&](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return fn(static_cast<Plain*>(nullptr));
          } else {
            return fn(&s);
          }
        },
        ws);
  }

  // Runs fn on the connection's thread and waits for the result it sets.
  template <typename T, typename Fn>
  T onLoop(Fn fn) {
    // The posted lambda borrows p and fn from this frame, which get() holds in place until the
    // value is set. fn may hand p to an asynchronous operation, but must see that it is set
    // exactly once. Calling this from the connection's own thread would deadlock.
    std::promise<T> p;
    auto f = p.get_future();
    asio::post(io, [&p, &fn] { fn(p); });
    return f.get();
  }

  void closeSocket() {
    // Only posts and returns, so it can be called from another thread. Closing the socket makes
    // pending operations complete with an error, which releases callers blocked in onLoop.
    asio::post(io, [this] {
      canceled = true;
      if (connecting != nullptr) connecting->close();
      visit([](auto* s) {
        if (s != nullptr) {
          error_code ec;
          beast::get_lowest_layer(*s).socket().close(ec);
        }
        return 0;
      });
    });
  }

  void shutdown() {
    // Makes a second call do nothing.
    if (!thread.joinable()) return;
    closeSocket();
    work.reset();
    io.stop();
    // The thread uses the other members, so it must have ended before they are destroyed. This
    // must not run on that thread, which cannot join itself.
    thread.join();
  }
};

// Defined here and not in the header because unique_ptr needs the complete Impl to destroy it.
WebSocket::WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

const std::string& WebSocket::Subprotocol() const {
  // Gives the returned reference something lasting to point to when there is no connection, as
  // after Close or a move.
  static const std::string kNone;
  return impl_ ? impl_->subprotocol : kNone;
}

namespace {

template <typename WS>
asio::awaitable<Result<>> upgrade(WS& ws, WebSocket::Impl& impl) {
  const Target& t = impl.target;
  const auto& o = impl.options;
  beast::get_lowest_layer(ws).expires_after(o.Deadlines.Handshake);
  std::string protocols = JoinStrings(o.Subprotocols, ", ");
  // Beast calls this while building the upgrade request. The caller's headers go in last and so
  // can replace the two set here. Subprotocols "a" and "b" are sent as "a, b".
  ws.set_option(websocket::stream_base::decorator([&o, protocols](websocket::request_type& req) {
    req.set(http::field::user_agent, kUserAgent);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    for (const auto& [name, value] : o.Header) req.set(name, value);
  }));
  ws.read_message_max(o.MaxMessageBytes);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.hostPort, t.path, kTuple);
  if (ec) {
    // The server replied with ordinary HTTP instead of switching protocols; its status, such as
    // 401, says more than the error code.
    if (ec == websocket::error::upgrade_declined)
      co_return Fail("websocket handshake with {}: the server answered {}", t.hostPort, res.result_int());
    co_return Fail(stepError("websocket handshake", t, ec));
  }
  impl.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  // From here the stream's own timeouts apply: an idle connection is pinged
  // and dropped when nothing comes back within the read timeout.
  beast::get_lowest_layer(ws).expires_never();
  // handshake_timeout also bounds the closing handshake that Close starts later. Beast sends its
  // ping after half the idle time, so after 60 s with the default read timeout of 120 s.
  websocket::stream_base::timeout to{};
  to.handshake_timeout = o.Deadlines.Handshake;
  to.idle_timeout = o.Deadlines.Read;
  to.keep_alive_pings = true;
  ws.set_option(to);
  co_return Result<>();
}

// Runs on the connection's thread while Dial waits. Fulfilling doneP must be its last act: Dial
// may then return, and out and doneP live in its frame.
asio::awaitable<void> dialTask(WebSocket::Impl& impl, std::optional<Result<>>& out, std::promise<void>& doneP) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  // Lets closeSocket reach the socket while it is not yet in ws; cleared again before tcp is moved
  // away.
  impl.connecting = &tcp;
  auto connected = co_await connect(tcp, impl.target, impl.options.Deadlines);
  impl.connecting = nullptr;
  // A cancel can arrive when connecting has already succeeded but this coroutine has not resumed.
  // No error shows it then, only the flag.
  if (connected && impl.canceled) connected = Fail(Error(ErrCanceled));
  if (!connected) {
    out = Fail(connected.error());
  } else if (!impl.target.tls) {
    auto& ws = impl.ws.emplace<WebSocket::Impl::Plain>(std::move(tcp));
    out = co_await upgrade(ws, impl);
  } else {
    // The stream goes into ws before the TLS handshake starts, so that a cancel during the
    // handshake finds a socket to close.
    auto& ws = impl.ws.emplace<WebSocket::Impl::Secure>(std::move(tcp), *impl.tls);
    auto shaken = co_await handshake(ws.next_layer(), impl.target, impl.options.Deadlines);
    if (!shaken) {
      out = Fail(shaken.error());
    } else {
      out = co_await upgrade(ws, impl);
    }
  }
  doneP.set_value();
}

}  // namespace

Result<WebSocket> WebSocket::Dial(const Context& ctx, const std::string& url, const Options& options) {
  auto target = parseTarget(url, true);
  if (!target) return Fail(target.error());
  if (auto err = ctx.Err()) return Fail(*err);
  // The constructor already starts the thread, but it touches none of the fields filled in below
  // until co_spawn hands it the task. On an early return the destructor joins it.
  auto impl = std::make_unique<Impl>();
  impl->target = *target;
  impl->options = options;
  if (target->tls) {
    auto made = newTLSContext();
    if (!made) return Fail(made.error());
    impl->tls = *made;
  }
  std::optional<Result<>> out;
  std::promise<void> doneP;
  auto done = doneP.get_future();
  // Releases the wait below if the task threw before fulfilling the promise. On normal completion
  // it must leave doneP alone, since Dial may already have returned.
  asio::co_spawn(impl->io, dialTask(*impl, out, doneP), [&doneP](std::exception_ptr e) {
    if (e) {
      Logf("WebSocket dial ended by an exception: {}", DescribeException(e));
      doneP.set_value();
    }
  });
  {
    // Cancellation closes the socket on the connection's thread, which ends
    // whichever step is waiting.
    Impl* raw = impl.get();
    // The registration ends with this block, so the context governs dialling only; its later end
    // does not close an established connection.
    Context::Registration reg = ctx.OnDone([raw] { raw->closeSocket(); });
    done.wait();
  }
  if (!out) return Fail("websocket dial ended without an answer");
  if (!*out) {
    // After a cancel, the step fails with whatever error the closed socket produced; the context's
    // own error is the real cause and takes precedence.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(out->error());
  }
  WebSocket ws;
  ws.impl_ = std::move(impl);
  return ws;
}

namespace {

// data is not copied here: the view must stay valid until this returns, which is after the write
// has completed.
Result<> writeMessage(WebSocket::Impl* impl, std::string_view data, bool binary) {
  if (impl == nullptr) return Fail(Error(ErrConnectionLost));
  using R = Result<>;
  return impl->onLoop<R>([impl, data, binary](std::promise<R>& p) {
    impl->visit([&](auto* s) {
      if (s == nullptr) {
        p.set_value(Fail(Error(ErrConnectionLost)));
        return 0;
      }
      // Sets the frame type for the next message, so it must come before the write.
      s->binary(binary);
      s->async_write(asio::buffer(data.data(), data.size()), [impl, &p](error_code ec, std::size_t) {
        if (ec) {
          p.set_value(Fail(stepError("websocket write", impl->target, ec)));
        } else {
          p.set_value(R());
        }
      });
      return 0;
    });
  });
}

}  // namespace

Result<> WebSocket::WriteText(std::string_view text) { return writeMessage(impl_.get(), text, false); }
Result<> WebSocket::WriteBinary(std::string_view data) { return writeMessage(impl_.get(), data, true); }

Result<WebSocket::Message> WebSocket::Read() {
  Impl* impl = impl_.get();
  if (impl == nullptr) return Fail(Error(ErrConnectionLost));
  using R = Result<Message>;
  return impl->onLoop<R>([impl](std::promise<R>& p) {
    impl->visit([&](auto* s) {
      if (s == nullptr) {
        p.set_value(Fail(Error(ErrConnectionLost)));
        return 0;
      }
      s->async_read(impl->readBuffer, [impl, s, &p](error_code ec, std::size_t) {
        // The peer's close frame has arrived: the normal end of the stream, kept apart from a
        // broken connection.
        if (ec == websocket::error::closed) {
          p.set_value(Fail(Error(ErrEOF)));
        } else if (ec) {
          p.set_value(Fail(stepError("websocket read", impl->target, ec)));
        } else {
          Message m;
          m.Binary = s->got_binary();
          m.Data = beast::buffers_to_string(impl->readBuffer.data());
          // Beast appends to the buffer. Without this, "ab" followed by "cd" would be returned as
          // "abcd" by the second Read.
          impl->readBuffer.consume(impl->readBuffer.size());
          p.set_value(std::move(m));
        }
      });
      return 0;
    });
  });
}

void WebSocket::Cancel() {
  // Returns without waiting for the close. impl_ stays in place, so the blocked calls can still
  // finish with their errors.
  if (impl_) impl_->closeSocket();
}

void WebSocket::Close() {
  Impl* impl = impl_.get();
  if (impl == nullptr) return;
  impl->onLoop<int>([impl](std::promise<int>& p) {
    impl->visit([&](auto* s) {
      // A connection already closed by the peer or by Cancel gets no close frame, only the
      // teardown below.
      if (s == nullptr || !s->is_open()) {
        p.set_value(0);
        return 0;
      }
      // Completes once the closing handshake ends or fails. The error is dropped because the
      // connection is given up either way.
      s->async_close(websocket::close_code::normal, [&p](error_code) { p.set_value(0); });
      return 0;
    });
  });
  // Joins the thread and frees the stream. Later reads and writes return ErrConnectionLost, and a
  // second Close returns at once.
  impl_.reset();
}

}  // namespace zelk::net
