// Forwarding: one coroutine per client connection reads requests, forwards
// each to the target over a pooled keep-alive connection, rewrites the
// response, and logs the exchange. HTML is held whole for rewriting; every
// other body streams through with only its first bytes kept for the log.
// WebSocket upgrades become a raw two-way relay.
//
// Sockets are plain tcp::sockets driven from the connection's strand, and
// timeouts are timers on that strand, so a pooled upstream connection can
// move between client connections without touching another strand.
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proxy/rewrite.h"
#include "internal/proxy/scripts/bundle.h"
#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
constexpr size_t kLogBodyLimit = 10240;
constexpr size_t kCaptureLimit = 10240;  // request bodies shorter than this are logged
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kStreamChunk = 64 * 1024;
constexpr size_t kUpstreamBuffer = 16 * 1024;
constexpr size_t kClientBuffer = 8 * 1024;
constexpr uint64_t kHTMLReserveLimit = 16 * 1024 * 1024;

using Clock = std::chrono::system_clock;

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

// Header names as browsers' tools show them: Content-Type, X-Forwarded-For.
std::string canonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f) return std::string(key);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

template <typename Fields>
Headers joinHeaders(const Fields& fields, bool skipFraming) {
  Headers out;
  for (const auto& f : fields) {
    if (f.name() == http::field::host) continue;  // carried apart from the headers
    if (skipFraming && (f.name() == http::field::transfer_encoding || f.name() == http::field::connection ||
                        f.name() == http::field::keep_alive)) {
      continue;
    }
    auto key = canonicalKey(f.name_string());
    auto [it, inserted] = out.try_emplace(key, std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  return out;
}

// Removes the hop-by-hop headers (and those the Connection header names).
// A protocol upgrade keeps Upgrade and Connection; keepFraming leaves
// Transfer-Encoding to the serializer, which frames the body by it.
template <typename Fields>
void removeHopByHop(Fields& fields, bool upgrade, bool keepFraming) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string_view v = it->value();
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      auto token = TrimSpace(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : named) {
    if (upgrade && beast::iequals(name, "upgrade")) continue;
    if (keepFraming && beast::iequals(name, "transfer-encoding")) continue;
    fields.erase(name);
  }
  for (auto f : {http::field::keep_alive, http::field::proxy_connection, http::field::proxy_authenticate,
                 http::field::proxy_authorization, http::field::te, http::field::trailer}) {
    fields.erase(f);
  }
  if (!keepFraming) fields.erase(http::field::transfer_encoding);
  if (!upgrade) {
    fields.erase(http::field::connection);
    fields.erase(http::field::upgrade);
  }
}

// Upstream failures, with the identities the 502 answers are chosen by and
// texts in the forms the log has always shown ("dial tcp 127.0.0.1:3000:
// connect: connection refused").
Error netError(std::string_view op, std::string_view where, const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return Error(ErrConnectionRefused, fmt::format("dial tcp {}: connect: connection refused", where));
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return Error(ErrHostNotFound, fmt::format("dial tcp: lookup {}: no such host", where));
  }
  if (ec == http::error::partial_message || ec == asio::error::eof) return Error(fmt::format("{}: unexpected EOF", op));
  return Error(fmt::format("{} {}: {}", op, where, ToLower(ec.message())));
}

}  // namespace

struct Upstream {
  tcp::socket socket;
  beast::flat_buffer buffer;
  bool reused = false;
  // Reads take what fits in the buffer's free room; a new buffer would
  // read 512 bytes at a time.
  explicit Upstream(asio::any_io_executor ex) : socket(std::move(ex)) { buffer.reserve(kUpstreamBuffer); }
};

namespace {
// An idle connection whose peer has closed it reads end-of-file at once;
// finding that before reuse saves a failed request (dev servers close idle
// connections after a few seconds).
bool stillOpen(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

std::shared_ptr<Upstream> UpstreamPool::Take(bool probe) {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->socket.is_open() && (!probe || stillOpen(conn->socket))) {
      conn->reused = true;
      return conn;
    }
  }
  return nullptr;
}

void UpstreamPool::Put(std::shared_ptr<Upstream> conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void UpstreamPool::CloseAll() {
  std::vector<std::shared_ptr<Upstream>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  // Idle sockets have no operation pending; closing them here is safe.
  for (auto& c : idle) {
    boost::system::error_code ec;
    c->socket.close(ec);
  }
}

Deadlines::Handle Deadlines::Add(Entry entry) {
  std::lock_guard lock(mu_);
  SteadyTime at{SteadyTime::duration(entry.state->at.load())};
  auto h = entries_.insert(entries_.end(), std::move(entry));
  if (!armed_ || at < *armed_) armLocked(at);
  return h;
}

void Deadlines::Remove(Handle h) {
  std::lock_guard lock(mu_);
  entries_.erase(h);
  // The timer stays set: when it goes off with nothing due it sets itself
  // for what is left, which is cheaper than moving it on every removal.
}

void Deadlines::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  timer_.reset();
}

void Deadlines::sooner(SteadyTime at) {
  std::lock_guard lock(mu_);
  if (!armed_ || at < *armed_) armLocked(at);
}

void Deadlines::armLocked(SteadyTime at) {
  if (closed_) return;
  if (!timer_) timer_.emplace(ioc_);
  armed_ = at;
  armedAt_.store(at.time_since_epoch().count());
  timer_->expires_at(at);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) expire();
  });
}

void Deadlines::expire() {
  std::lock_guard lock(mu_);
  // Cleared before the entries are read: an owner that moves its deadline
  // meanwhile either is seen here or sees no timer and sets it itself.
  armed_.reset();
  armedAt_.store(std::numeric_limits<SteadyTime::rep>::max());
  auto now = std::chrono::steady_clock::now();
  std::optional<SteadyTime> next;
  for (auto& e : entries_) {
    if (e.state->fired.load()) continue;
    SteadyTime at{SteadyTime::duration(e.state->at.load())};
    if (at <= now) {
      e.state->fired.store(true);
      auto upstream = e.upstream.lock();
      auto client = e.client.lock();
      if (upstream || client) {
        // The operation may finish before the cancel runs; a disarmed limit
        // must not cancel whatever the connection does next.
        asio::post(e.ex, [upstream, client, state = e.state] {
          if (!state->armed) return;
          boost::system::error_code ignored;
          if (upstream) upstream->cancel(ignored);
          if (client) client->cancel(ignored);
        });
      }
    } else if (!next || at < *next) {
      next = at;
    }
  }
  if (next) armLocked(*next);
}

namespace {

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

// The request path and query as the target should see them.
std::string upstreamTarget(const Target& target, std::string_view requestTarget) {
  std::string_view path = requestTarget, query;
  std::string absolutePath;
  if (!requestTarget.empty() && requestTarget.front() != '/') {
    // absolute-form ("http://host/path?q"), as proxies may be sent
    if (auto u = boost::urls::parse_uri(requestTarget)) {
      absolutePath = std::string(u->encoded_path());
      if (u->has_query()) absolutePath += "?" + std::string(u->encoded_query());
      requestTarget = absolutePath;
      path = requestTarget;
    }
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string joined;
  bool aslash = !target.path.empty() && target.path.back() == '/';
  bool bslash = !path.empty() && path.front() == '/';
  if (aslash && bslash) joined = target.path + std::string(path.substr(1));
  else if (!aslash && !bslash) joined = target.path + "/" + std::string(path);
  else joined = target.path + std::string(path);
  if (!target.query.empty() && !query.empty()) joined += "?" + target.query + "&" + std::string(query);
  else if (!target.query.empty()) joined += "?" + target.query;
  else if (!query.empty()) joined += "?" + std::string(query);
  return joined;
}

std::string requestURL(const Request& req) { return std::string(req.target()); }

bool isWebSocketRequest(const Request& req) {
  return ToLower(req[http::field::upgrade]) == "websocket" && containsIgnoreCase(req[http::field::connection], "upgrade");
}

}  // namespace

namespace {

// The per-request work, with the proxy's state at hand.
class Exchange {
 public:
  Exchange(ProxyServer::Impl& s, std::shared_ptr<tcp::socket> client, std::string clientIP)
      : s_(s), client_(std::move(client)), clientIP_(std::move(clientIP)) {}

  // Forwards one ordinary request, writes the answer and logs it. Returns
  // whether the client connection may carry another request.
  asio::awaitable<bool> HandleProxy(Request& req) {
    auto start = Clock::now();
    auto started = std::chrono::steady_clock::now();
    HTTPLogEntry entry;
    entry.ID = s_.nextRequestID();
    entry.Timestamp = start;
    entry.Method = std::string(req.method_string());
    entry.URL = requestURL(req);
    entry.RequestHeaders = joinHeaders(req, false);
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
      co_await forward(req, sent);
    } catch (...) {
      crashed = Error(DescribeException(std::current_exception()));
    }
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
  asio::awaitable<void> HandleWebSocket(Request& req) {
    HTTPLogEntry entry;
    entry.ID = s_.nextRequestID();
    entry.Timestamp = Clock::now();
    entry.Method = std::string(req.method_string());
    entry.URL = requestURL(req);
    entry.RequestHeaders = joinHeaders(req, false);
    entry.StatusCode = 101;
    s_.logger->LogHTTP(std::move(entry));

    auto ex = co_await asio::this_coro::executor;
    Sent sent;
    sent.keepAlive = false;
    CancelSlot slot(ex);
    auto up = co_await connect(ex, slot);
    if (!up) {
      co_await errorHandler(req, up.error(), sent);
      co_return;
    }
    auto conn = std::move(*up);
    Request out = outgoing(req, true);
    auto [wec, wn] = co_await http::async_write(conn->socket, out, kToken);
    if (wec) {
      Error error = netError("write tcp", s_.target.host, wec);
      co_await errorHandler(req, error, sent);
      co_return;
    }
    http::response_parser<http::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    Watchdog dog(s_.deadlines, ex);
    dog.Arm(s_.config.ResponseHeaderTimeout, conn);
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
      removeHopByHop(res, false, false);
      res.keep_alive(false);
      res.prepare_payload();
      co_await writeWhole(res, sent);
      co_return;
    }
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

  // Answers 502 for a failed forward and logs the failure as its own entry.
  // Takes the text by value: a temporary bound to a reference parameter of a
  // coroutine call is destroyed twice by GCC 12.
  // Logs the exchange of sent, once, with what has been sent so far.
  void record(Sent& sent) {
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

  asio::awaitable<void> errorHandler(const Request& req, Error error, Sent& sent) {
    HTTPLogEntry entry;
    entry.ID = s_.nextRequestID();
    entry.Timestamp = Clock::now();
    entry.Method = std::string(req.method_string());
    entry.URL = requestURL(req);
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
    http::response<http::string_body> res{http::status::bad_gateway, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = message + "\n";
    res.keep_alive(sent.keepAlive);
    res.prepare_payload();
    co_await writeWhole(res, sent);
  }

 private:
  std::string proxyHost() const {
    std::lock_guard lock(s_.addrMu);
    return getProxyHost(s_.listenAddr);
  }

  // Why reading a body failed: a stop, an idle limit or the network.
  Error bodyError(const boost::system::error_code& ec, const Watchdog& dog) const {
    if (s_.serverCtx.Done()) return Error(ErrCanceled);
    if (dog.Fired()) return Error(fmt::format("read tcp {}: i/o timeout", s_.target.host));
    return netError("read tcp", s_.target.host, ec);
  }

  Error readError(const boost::system::error_code& ec, const Watchdog& dog) const {
    if (s_.serverCtx.Done()) return Error(ErrCanceled);
    if (dog.Fired()) return Error("timeout awaiting response headers");
    return netError("read tcp", s_.target.host, ec);
  }

  Request outgoing(const Request& req, bool upgrade) const {
    Request out;
    out.base() = req.base();
    out.target(upstreamTarget(s_.target, req.target()));
    out.version(11);
    removeHopByHop(out, upgrade, false);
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

  asio::awaitable<Result<std::shared_ptr<Upstream>>> connect(asio::any_io_executor ex, CancelSlot& slot) {
    auto conn = std::make_shared<Upstream>(ex);
    slot.Set(conn);
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(s_.target.hostName, s_.target.port, kToken);
    if (rec) co_return Fail(netError("dial tcp", s_.target.hostName, rec));
    Watchdog dog(s_.deadlines, ex);
    dog.Arm(kConnectTimeout, conn);
    auto [cec, ep] = co_await asio::async_connect(conn->socket, endpoints, kToken);
    dog.Disarm();
    if (s_.serverCtx.Done()) co_return Fail(Error(ErrCanceled));
    if (dog.Fired()) co_return Fail("dial tcp {}: i/o timeout", s_.target.host);
    if (cec) co_return Fail(netError("dial tcp", s_.target.host, cec));
    boost::system::error_code ignored;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    co_return conn;
  }

  // Sends the request and reads the response header; a pooled connection
  // that the target had already closed is replaced once. On success dog is
  // still armed on the connection, for the caller to watch the body with.
  asio::awaitable<Result<std::shared_ptr<Upstream>>> send(const Request& out, bool head,
                                                          std::optional<http::response_parser<http::empty_body>>& hp,
                                                          CancelSlot& slot, Watchdog& dog) {
    // A request may go again on a fresh connection only when repeating it
    // is harmless.
    auto m = out.method();
    bool replayable = m == http::verb::get || m == http::verb::head || m == http::verb::options ||
                      m == http::verb::trace;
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
      auto [wec, wn] = co_await http::async_write(conn->socket, out, kToken);
      if (wec) {
        if (reused && !s_.serverCtx.Done()) continue;
        co_return Fail(s_.serverCtx.Done() ? Error(ErrCanceled) : netError("write tcp", s_.target.host, wec));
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

  asio::awaitable<void> forward(const Request& req, Sent& sent) {
    auto ex = co_await asio::this_coro::executor;
    Request out = outgoing(req, false);
    bool head = req.method() == http::verb::head;
    std::optional<http::response_parser<http::empty_body>> hp;

    auto slot = std::make_shared<CancelSlot>(ex);
    auto cancelReg = s_.serverCtx.OnDone([slot] { slot->Cancel(); });
    // One limit for the whole exchange: the wait for the response header,
    // then the body's idle time, both ways.
    Watchdog dog(s_.deadlines, ex, client_);
    auto conn = co_await send(out, head, hp, *slot, dog);
    if (!conn) {
      co_await errorHandler(req, conn.error(), sent);
      co_return;
    }
    dog.Extend(s_.config.IdleTimeout);

    auto& header = hp->get();
    removeHopByHop(header, false, true);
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
  asio::awaitable<void> streamBody(const Request& req, http::response_parser<http::buffer_body>& bp,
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
    sent.headers = joinHeaders(res, true);

    if (!streamBuf_) streamBuf_ = std::make_unique_for_overwrite<char[]>(kStreamChunk);
    char* const buf = streamBuf_.get();
    http::serializer<false, http::buffer_body> sr{res};
    bool upstreamOK = true;
    do {
      if (!prefix.empty()) {
        res.body().data = const_cast<char*>(prefix.data());
        res.body().size = prefix.size();
        res.body().more = !bp.is_done();
        prefix = {};
      } else if (!bp.is_done()) {
        res.body().data = buf;
        res.body().size = kStreamChunk;
        dog.Extend(s_.config.IdleTimeout);
        auto [ec, n] = co_await http::async_read(up.socket, up.buffer, bp, kToken);
        if (ec == http::error::need_buffer) ec = {};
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
        size_t got = kStreamChunk - res.body().size;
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
  asio::awaitable<void> forwardHTML(const Request& req, http::response_parser<http::buffer_body>& bp,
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
  void modifyHeaders(Fields& header) {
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
  asio::awaitable<void> writeInjected(http::response<http::string_body>& res, size_t at, Sent& sent) {
    const std::string& bundle = scripts::GetCombinedScript();
    const std::string& page = res.body();
    http::response<http::empty_body> head;
    head.base() = std::move(res.base());
    head.version(11);
    head.keep_alive(sent.keepAlive);
    head.content_length(page.size() + bundle.size());
    sent.status = head.result_int();
    sent.headers = joinHeaders(head, true);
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
  asio::awaitable<void> writeWhole(Message& res, Sent& sent) {
    sent.status = res.result_int();
    sent.headers = joinHeaders(res, true);
    sent.Keep(res.body().data(), res.body().size());
    record(sent);  // before the write: the log has the exchange first
    Watchdog dog(s_.deadlines, client_->get_executor(), client_);
    dog.Arm(s_.config.IdleTimeout, nullptr);
    sent.answered = true;
    auto [ec, n] = co_await http::async_write(*client_, res, kToken);
    if (ec) sent.keepAlive = false;
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto buf = std::make_unique_for_overwrite<char[]>(16 * 1024);
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buf.get(), 16 * 1024), kToken);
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

  ProxyServer::Impl& s_;
  std::shared_ptr<tcp::socket> client_;
  std::string clientIP_;
  // Streaming buffer, made on the connection's first streamed body and kept
  // for the next ones (uninitialised: zeroing 64 KiB per request showed up
  // as a tenth of the proxy's time).
  std::unique_ptr<char[]> streamBuf_;
};

asio::awaitable<void> answer(tcp::socket& client, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(client, res, kToken);
}

}  // namespace

namespace {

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
  beast::flat_buffer buffer;
  buffer.reserve(kClientBuffer);  // a whole request in one read
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxRequestBody);
    auto [hec, hn] = co_await http::async_read_header(*client, buffer, parser, kToken);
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
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(kContinue.data(), kContinue.size()), kToken);
    }
    auto [bec, bn] = co_await http::async_read(*client, buffer, parser, kToken);
    if (bec) {
      if (bec == http::error::body_limit) {
        co_await answer(*client, http::status::payload_too_large, "413 Request Entity Too Large");
      } else if (bec != http::error::end_of_stream && bec != asio::error::eof) {
        co_await answer(*client, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    auto req = parser.release();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == kMetricsPath) {
      slot.Leave();
      co_await handleWebSocket(client, std::move(req));
      co_return;
    }
    if (isWebSocketRequest(req)) {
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
