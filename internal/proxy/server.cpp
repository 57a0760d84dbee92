// The proxy's lifecycle: listening (loopback unless opted out), the accept
// loops, automatic restart of a failed listener, graceful stop, statistics.
// Forwarding lives in forward.cpp.
#include "internal/proxy/server.h"

#include <cctype>
#include <cstdlib>
#include <future>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/base/env_setting.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The page limit from the environment: a positive number of bytes, else the
// default (and a line in the log when the value is unusable).
size_t maxPageSizeFromEnv() { return PositiveFromEnv(kMaxPageSizeEnv, kDefaultMaxPageSize); }

bool listenAllRequested() {
  const char* v = std::getenv(kListenAllEnv);
  if (v == nullptr) return false;
  std::string s = ToLower(v);
  return s == "1" || s == "true" || s == "yes";
}

std::string hostPort(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Opens one listener; the error text reads like "listen tcp 127.0.0.1:8080:
// bind: address already in use", and a busy port is ErrAddressInUse.
Result<tcp::acceptor> openAcceptor(asio::io_context& ioc, const tcp::endpoint& ep, bool dualStack) {
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    std::string text = fmt::format("listen tcp {}: {}: {}", hostPort(ep), op, ToLower(ec.message()));
    return Fail(ec == asio::error::address_in_use ? Error(ErrAddressInUse, std::move(text)) : Error(std::move(text)));
  };
  if (acceptor.open(ep.protocol(), ec); ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!dualStack), ec);
  if (acceptor.bind(ep, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return acceptor;
}

struct Listeners {
  std::vector<tcp::acceptor> acceptors;
  std::string addr;  // host:port of the first listener
};

// Listens on port (0: the system chooses) on loopback (IPv4 and, when the
// machine has it, IPv6 on the same port) or on every interface.
Result<Listeners> listenOn(asio::io_context& ioc, bool all, unsigned short port) {
  Listeners out;
  if (all) {
    auto v6 = openAcceptor(ioc, tcp::endpoint(asio::ip::address_v6::any(), port), true);
    if (!v6) {
      auto v4 = openAcceptor(ioc, tcp::endpoint(asio::ip::address_v4::any(), port), false);
      if (!v4) return Fail(v6.error());
      out.addr = fmt::format(":{}", v4->local_endpoint().port());
      out.acceptors.push_back(std::move(*v4));
      return out;
    }
    out.addr = fmt::format("[::]:{}", v6->local_endpoint().port());
    out.acceptors.push_back(std::move(*v6));
    return out;
  }
  // With a system-chosen port the IPv6 twin may find it taken; try again.
  for (int attempt = 0;; ++attempt) {
    auto v4 = openAcceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
    if (!v4) return Fail(v4.error());
    unsigned short actual = v4->local_endpoint().port();
    auto v6 = openAcceptor(ioc, tcp::endpoint(asio::ip::address_v6::loopback(), actual), false);
    if (!v6 && Is(v6.error(), ErrAddressInUse)) {
      if (port == 0 && attempt < 8) continue;
      return Fail(v6.error());
    }
    out.addr = hostPort(v4->local_endpoint());
    out.acceptors.push_back(std::move(*v4));
    if (v6) out.acceptors.push_back(std::move(*v6));  // no IPv6 on this machine: IPv4 alone
    return out;
  }
}

unsigned short portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<unsigned short>(std::atoi(addr.c_str() + colon + 1));
}

// Accept errors that pass (descriptors exhausted, a peer gone before we
// took it): wait a little and go on, as a busy server should.
bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

Result<Target> parseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail("parse {}: {}", Quote(text), parsed.error().message());
  const auto& u = *parsed;
  Target t;
  t.text = text;
  t.scheme = ToLower(std::string(u.scheme()));
  if (t.scheme != "http" && t.scheme != "https") return Fail("unsupported scheme {} in {}", Quote(t.scheme), Quote(text));
  if (!u.has_authority() || u.host().empty()) return Fail("missing host in {}", Quote(text));
  t.hostName = u.host_address();  // without brackets for IPv6
  t.host = std::string(u.encoded_host_and_port());
  t.port = u.has_port() ? std::string(u.port()) : (t.scheme == "https" ? "443" : "80");
  t.path = std::string(u.encoded_path());
  t.query = u.has_query() ? std::string(u.encoded_query()) : "";
  return t;
}

}  // namespace

int DefaultPortForURL(std::string_view targetURL) {
  uint32_t h = 2166136261u;
  for (unsigned char c : targetURL) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % 50000) + 10000;
}

Result<std::unique_ptr<ProxyServer>> NewProxyServer(const ProxyConfig& config) {
  auto target = parseTarget(config.TargetURL);
  if (!target) return Fail(Wrap("invalid target URL: %w", target.error()));
  auto impl = std::make_unique<ProxyServer::Impl>();
  impl->config = config;
  impl->target = std::move(*target);
  int port = config.ListenPort < 0 ? DefaultPortForURL(config.TargetURL) : config.ListenPort;
  impl->listenAddr = fmt::format(":{}", port);
  impl->listenAll = listenAllRequested();
  if (impl->config.MaxPageSize == 0) impl->config.MaxPageSize = maxPageSizeFromEnv();
  impl->logger = NewTrafficLogger(config.MaxLogSize > 0 ? config.MaxLogSize : 1000);
  impl->pageTracker = NewPageTracker();
  impl->notifier = NewOverlayNotifier();
  impl->captures = std::make_unique<CaptureStore>(
      config.ID, "", ResolveCaptureBudget({.MaxFiles = config.MaxCaptures, .MaxBytes = config.MaxCaptureBytes}));
  impl->blocking.emplace(2);
  impl->compute.emplace(2);
  impl->restarts.reserve(ProxyServer::Impl::kMaxRestarts);
  std::tie(impl->ready, impl->fireReady) = Context::WithCancel(Context::Background());
  impl->work.emplace(impl->ioc.get_executor());
  impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  return std::make_unique<ProxyServer>(std::move(impl));
}

void TuneAllocator() {
  // Blocks under 4 MiB come from the heap, and a heap keeps up to 16 MiB of
  // free memory at its top instead of handing it back after every page.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

ProxyServer::ProxyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyServer::~ProxyServer() {
  if (impl_->cancelFunc) impl_->cancelFunc();
  impl_->blocking->stop();
  impl_->blocking->join();
  impl_->compute->stop();
  impl_->compute->join();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Sockets must go before the event loop that owns their services: drop our
  // references now; the coroutines still holding some release them while the
  // loop shuts down.
  impl_->pool.CloseAll();
  impl_->deadlines.Close();
  {
    std::lock_guard lock(impl_->wsMu);
    impl_->wsConns.clear();
  }
  // Work still queued on the stopped pools (a listener's restart, a post to
  // the overlay) holds objects of the event loop's, such as a server's
  // strand: drop it while the loop still exists, the strand before its pool.
  impl_->panelPosts.reset();
  impl_->blocking.reset();
  impl_->compute.reset();
  std::lock_guard lock(impl_->addrMu);
  impl_->httpServer.reset();
}

void ProxyServer::Impl::setLastError(std::string text) {
  std::lock_guard lock(lastErrorMu);
  lastError = std::move(text);
}

void ProxyServer::Impl::startServing(const std::shared_ptr<HttpServer>& server) {
  for (auto& acceptor : server->acceptors) {
    asio::co_spawn(server->strand, acceptLoop(server, acceptor), LogIfThrown(fmt::format("[Proxy {}] accept loop", config.ID)));
  }
}

asio::awaitable<void> ProxyServer::Impl::acceptLoop(std::shared_ptr<HttpServer> server, tcp::acceptor& acceptor) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kToken);
    if (server->ended.load() || serverCtx.Done()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (isTemporary(ec)) {
        asio::steady_timer timer(ioc, backoff);
        co_await timer.async_wait(kToken);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      onServeFailure(server, fmt::format("accept tcp {}: {}", listenAddr, ToLower(ec.message())));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, runSession(server, std::move(socket)), LogIfThrown(fmt::format("[Proxy {}] session", config.ID)));
  }
}

void ProxyServer::Impl::onServeFailure(const std::shared_ptr<HttpServer>& server, const std::string& error) {
  if (server->ended.exchange(true)) return;  // one failure per generation
  boost::system::error_code ignored;
  for (auto& a : server->acceptors) a.close(ignored);
  running = false;
  setLastError(error);
  Logf("[Proxy {}] serving failed: {}", config.ID, error);
  if (!config.AutoRestart || serverCtx.Done()) return;
  // The restart takes mu, as Start and Stop do, so a Stop that lands first
  // is seen; mu is not for the event loop, which Stop waits on.
  asio::post(*blocking, [this, server, error] { restartAfter(server, error); });
}

void ProxyServer::Impl::restartAfter(const std::shared_ptr<HttpServer>& server, const std::string& error) {
  std::lock_guard lock(mu);
  {
    // Stopped, or started anew, since the failure: nothing to restart.
    std::lock_guard l(addrMu);
    if (serverCtx.Done() || running || httpServer != server) return;
  }
  {
    std::lock_guard l(restartsMu);
    auto cutoff = std::chrono::steady_clock::now() - kRestartWindow;
    std::erase_if(restarts, [&](SteadyTime t) { return t <= cutoff; });
    if (static_cast<int>(restarts.size()) >= kMaxRestarts) {
      setLastError(fmt::format("max restarts exceeded: {}", error));
      return;
    }
    restarts.push_back(std::chrono::steady_clock::now());
  }
  std::string addr;
  {
    std::lock_guard l(addrMu);
    addr = listenAddr;
  }
  auto listeners = listenOn(ioc, listenAll, portOf(addr));
  if (!listeners) {
    setLastError(fmt::format("restart failed: {} (original: {})", listeners.error().Message(), error));
    return;
  }
  auto next = std::make_shared<HttpServer>(ioc);
  next->acceptors = std::move(listeners->acceptors);
  {
    std::lock_guard l(addrMu);
    httpServer = next;
  }
  running = true;
  Logf("[Proxy {}] restarted on {}", config.ID, addr);
  startServing(next);
}

Result<> ProxyServer::Start(const Context& ctx) {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.running) return Fail("proxy server already running");
  std::tie(s.serverCtx, s.cancelFunc) = Context::WithCancel(ctx);
  std::string addr;
  {
    std::lock_guard l(s.addrMu);
    addr = s.listenAddr;
  }
  auto listeners = listenOn(s.ioc, s.listenAll, portOf(addr));
  if (!listeners) {
    if (!Is(listeners.error(), ErrAddressInUse)) {
      s.cancelFunc();
      return Fail(Wrap(fmt::format("failed to listen on {}: %w", addr), listeners.error()));
    }
    listeners = listenOn(s.ioc, s.listenAll, 0);
    if (!listeners) {
      s.cancelFunc();
      return Fail(Wrap("failed to find available port: %w", listeners.error()));
    }
  }
  auto server = std::make_shared<HttpServer>(s.ioc);
  server->acceptors = std::move(listeners->acceptors);
  {
    std::lock_guard l(s.addrMu);
    s.listenAddr = listeners->addr;
    s.httpServer = server;
    s.startTime = std::chrono::steady_clock::now();
  }
  s.running = true;
  std::call_once(s.readyOnce, [&] { s.fireReady(); });
  s.startServing(server);
  return {};
}

Result<> ProxyServer::Stop(const Context& ctx) {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.running) {
    // A listener that failed may be about to restart: the stop rules that out.
    if (s.cancelFunc) s.cancelFunc();
    return Fail("proxy server not running");
  }
  s.cancelFunc();
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard l(s.addrMu);
    server = s.httpServer;
  }
  Result<> result;
  if (server) {
    server->ended = true;
    // Wait for the listeners to be closed: a Start right after must find
    // the port free again.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(server->strand, [server, closed] {
      boost::system::error_code ignored;
      for (auto& a : server->acceptors) a.close(ignored);
      closed->set_value();
    });
    if (!s.ioc.get_executor().running_in_this_thread()) done.wait();
    // Answers in flight get a grace period to finish; then their
    // connections close too, whether or not this stop still waits.
    auto grace = std::make_shared<asio::steady_timer>(s.ioc, s.config.StopGracePeriod);
    grace->async_wait([server, grace](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard l(server->mu);
      for (auto& [id, conn] : server->conns) conn.close();
    });
    auto wake = ctx.OnDone([server] {
      std::lock_guard l(server->mu);
      server->cv.notify_all();
    });
    std::unique_lock l(server->mu);
    server->shutdown = true;
    for (auto& [id, conn] : server->conns) {
      if (conn.idle) conn.close();
    }
    // Requests in flight finish (or fail fast, their context being
    // cancelled); wait for the last of them, or until ctx ends.
    server->cv.wait(l, [&] { return server->active == 0 || ctx.Done(); });
    if (server->active > 0) {
      result = Fail(ctx.Err().value_or(Error(ErrCanceled)));
    }
    // Connections whose answer has just gone out close themselves; any
    // other left idle closes now.
    for (auto& [id, conn] : server->conns) {
      if (conn.idle) conn.close();
    }
  }
  s.pool.CloseAll();
  s.running = false;
  return result;
}

void ProxyServer::RemoveCaptures() { impl_->captures->RemoveAll(); }

void ProxyServer::BreakListenerForTest() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard l(impl_->addrMu);
    server = impl_->httpServer;
  }
  if (!server) return;
  asio::post(server->strand, [server] {
    // A listener that stops listening makes accept fail with EINVAL, the
    // way a socket torn down under the server would.
    for (auto& a : server->acceptors) ::shutdown(a.native_handle(), SHUT_RD);
  });
}

bool ProxyServer::IsRunning() const { return impl_->running; }
const std::string& ProxyServer::ID() const { return impl_->config.ID; }
std::string ProxyServer::TargetURL() const { return impl_->target.text; }
const std::string& ProxyServer::Path() const { return impl_->config.Path; }
TrafficLogger* ProxyServer::Logger() const { return impl_->logger.get(); }
proxy::PageTracker* ProxyServer::PageTracker() const { return impl_->pageTracker.get(); }
Context ProxyServer::Ready() const { return impl_->ready; }
proxy::OverlayNotifier* ProxyServer::OverlayNotifier() const { return impl_->notifier.get(); }
void ProxyServer::SetOverlayEndpoint(std::string endpoint) { impl_->notifier->SetEndpoint(std::move(endpoint)); }

std::string ProxyServer::ListenAddr() const {
  std::lock_guard l(impl_->addrMu);
  return impl_->listenAddr;
}

ProxyStats ProxyServer::Stats() const {
  auto& s = *impl_;
  ProxyStats st;
  st.ID = s.config.ID;
  st.TargetURL = s.target.text;
  st.Path = s.config.Path;
  st.Running = s.running;
  {
    std::lock_guard l(s.addrMu);
    st.ListenAddr = s.listenAddr;
    if (s.startTime != std::chrono::steady_clock::time_point{}) {
      st.Uptime = std::chrono::steady_clock::now() - s.startTime;
    }
  }
  st.TotalRequests = s.requestSeq;
  st.LoggerStats_ = s.logger->Stats();
  {
    std::lock_guard l(s.lastErrorMu);
    st.LastError = s.lastError;
  }
  {
    std::lock_guard l(s.restartsMu);
    auto cutoff = std::chrono::steady_clock::now() - Impl::kRestartWindow;
    for (auto t : s.restarts) st.RestartCount += t > cutoff ? 1 : 0;
  }
  st.AutoRestart = s.config.AutoRestart;
  return st;
}

}  // namespace zelk::proxy
