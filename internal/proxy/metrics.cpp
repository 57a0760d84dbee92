// The metrics channel: the WebSocket through which the injected page
// scripts report errors, timings, interactions, captures and panel messages
// (read in metrics_messages.cpp), and receive code to run, toasts and the AI
// activity state. This file holds the handshake (which origins and hosts may
// connect), the connections and their frame queues, and the messages to
// pages.
//
// Each connection's reader runs on its strand. Frames to a page go into the
// connection's queue, from any thread, and one writer per connection drains
// it on the strand with a deadline per frame: a tab that stops reading only
// fills its own queue, and is closed when the queue or the deadline runs
// out, while the other tabs and the caller go on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/proxy/peer_owner.h"
#include "internal/proxy/pending_execs.h"
#include "internal/proxy/plain_text.h"
#include "internal/proxy/server_impl.h"
#include "internal/proxy/voice_relay.h"

namespace zelk::proxy {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;

using Frame = std::shared_ptr<const std::string>;

struct MetricsConn {
  MetricsConn(tcp::socket socket, std::string proxyID)
      : ws(std::move(socket)), writeTimer(ws.get_executor()), proxyID(std::move(proxyID)) {}
  websocket::stream<tcp::socket> ws;
  asio::steady_timer writeTimer;  // the deadline of the frame being written
  uint64_t writeSeq = 0;          // which write the timer is for; on the strand
  const std::string proxyID;
  std::string id;  // set before the connection is registered

  std::mutex mu;  // guards what follows
  std::deque<Frame> queue;  // the front one is being written
  size_t queuedBytes = 0;
  bool writing = false;  // a writer is draining the queue
  bool closed = false;   // nothing more is queued
};

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// A full-page screenshot arrives as one data URL; a frame above this ends
// the connection instead of growing the buffer without end.
constexpr uint64_t kMaxFrameBytes = 64u << 20;
// How long one frame to a page may take to go out before the page is
// considered stalled and its connection closed.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Frames waiting for one page. A page whose queue would grow past either
// bound is closed; a frame is always taken when nothing else is waiting.
constexpr size_t kMaxQueuedFrames = 1024;
constexpr size_t kMaxQueuedBytes = 16u << 20;
// Hosts besides loopback that may open the metrics channel, comma separated.
constexpr const char* kAllowedHostsEnv = "ZELK_PROXY_ALLOWED_HOSTS";

// The host of a Host header value, without port and brackets.
std::string hostOnly(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    return ToLower(hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return ToLower(hostPort.substr(0, hostPort.find(':')));
}

// A page of another site whose name resolves to 127.0.0.1 passes the Origin
// check (its Origin equals its Host); only loopback names, or hosts the user
// allowed, may reach the channel that types into the AI tool.
bool hostAllowed(std::string_view hostHeader) {
  std::string host = hostOnly(hostHeader);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (const char* extra = std::getenv(kAllowedHostsEnv)) {
    std::string_view list = extra;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = TrimSpace(list.substr(0, comma));
      if (!item.empty() && ToLower(item) == host) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// No Origin, or an origin (a page's scheme, host and port, nothing more)
// whose host and port are the request's Host. A parser that reads
// "http://localhost:8080.evil.example" as port 8080 and a path would let
// any site through, so everything but scheme, host and port is refused.
bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  if (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) return false;
  if (u->has_userinfo() || !u->encoded_path().empty() || u->has_query() || u->has_fragment()) return false;
  std::string_view port = u->port();
  if (u->has_port() && (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        }))) {
    return false;
  }
  if (u->encoded_host().empty()) return false;
  return ToLower(u->encoded_host_and_port()) == ToLower(host);
}

}  // namespace

// ---- Connections

namespace {

// Closes the connection's socket on its strand: the reader then fails and
// unregisters the connection.
void closeMetricsConn(const std::shared_ptr<MetricsConn>& conn) {
  asio::post(conn->ws.get_executor(), [conn] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->ws).close(ignored);
  });
}

// The writer of one connection: sends the queued frames in order, each
// within the write deadline; a failed or late write closes the connection.
asio::awaitable<void> drainMetricsConn(std::shared_ptr<MetricsConn> conn) {
  for (;;) {
    Frame frame;
    {
      std::lock_guard lock(conn->mu);
      if (conn->closed || conn->queue.empty()) {
        conn->writing = false;
        co_return;
      }
      frame = conn->queue.front();
    }
    uint64_t seq = ++conn->writeSeq;
    conn->writeTimer.expires_after(kWriteTimeout);
    conn->writeTimer.async_wait([weak = std::weak_ptr<MetricsConn>(conn), seq](boost::system::error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->writeSeq != seq) return;
      Logf("[Proxy {}] metrics connection {} took more than {}s to take a frame; closing it", c->proxyID, c->id,
           kWriteTimeout.count());
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
    });
    conn->ws.text(true);
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(*frame), kToken);
    ++conn->writeSeq;  // the timer, should it fire now, is for a finished write
    conn->writeTimer.cancel();
    {
      std::lock_guard lock(conn->mu);
      if (!conn->queue.empty()) {
        conn->queuedBytes -= conn->queue.front()->size();
        conn->queue.pop_front();
      }
      if (ec) {
        conn->closed = true;
        conn->queue.clear();
        conn->queuedBytes = 0;
        conn->writing = false;
      }
    }
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws).close(ignored);
      co_return;
    }
  }
}

// Queues a frame for the page; false when the connection is closed or its
// queue is full (the connection is then closed).
bool enqueueFrame(const std::shared_ptr<MetricsConn>& conn, const Frame& frame) {
  enum { kClosed, kFull, kQueued, kQueuedIdle } outcome;
  {
    std::lock_guard lock(conn->mu);
    if (conn->closed) {
      outcome = kClosed;
    } else if (!conn->queue.empty() && (conn->queue.size() >= kMaxQueuedFrames ||
                                        conn->queuedBytes + frame->size() > kMaxQueuedBytes)) {
      conn->closed = true;
      conn->queue.clear();
      conn->queuedBytes = 0;
      outcome = kFull;
    } else {
      conn->queue.push_back(frame);
      conn->queuedBytes += frame->size();
      outcome = conn->writing ? kQueued : kQueuedIdle;
      conn->writing = true;
    }
  }
  switch (outcome) {
    case kClosed:
      return false;
    case kFull:
      Logf("[Proxy {}] metrics connection {} is not reading its frames; closing it", conn->proxyID, conn->id);
      closeMetricsConn(conn);
      return false;
    case kQueued:
      return true;
    case kQueuedIdle:
      break;
  }
  asio::co_spawn(conn->ws.get_executor(), drainMetricsConn(conn),
                 LogIfThrown(fmt::format("[Proxy {}] the writer of metrics connection {}", conn->proxyID, conn->id)));
  return true;
}

}  // namespace

asio::awaitable<void> ProxyServer::Impl::handleWebSocket(std::shared_ptr<tcp::socket> client,
                                                         http::request<http::string_body> req) {
  auto refuse = [&](http::status status, std::string body) -> asio::awaitable<void> {
    auto res = ClosingTextResponse(status, std::move(body));
    co_await http::async_write(*client, res, kToken);
  };
  std::string host(req[http::field::host]);
  if (!websocket::is_upgrade(req)) {
    co_await refuse(http::status::bad_request, "Bad Request\n");
    co_return;
  }
  // Panel messages from the page channel are typed into the user's AI tool:
  // only the user's own processes may open it. A peer on another host (the
  // proxy listens beyond loopback only when asked to) has no local owner.
  boost::system::error_code lec, rec;
  auto ours = client->local_endpoint(lec);
  auto peer = client->remote_endpoint(rec);
  if (lec || rec) co_return;  // the peer has already gone
  if (auto why = ForeignPeer(ours, peer)) {
    Logf("[Proxy {}] refused a metrics connection from {}: {}", config.ID, peer.address().to_string(), *why);
    co_await refuse(http::status::forbidden, "Forbidden\n");
    co_return;
  }
  if (!originAllowed(req[http::field::origin], host) || !hostAllowed(host)) {
    Logf("[Proxy {}] refused a metrics connection (Origin {}, Host {})", config.ID, Quote(req[http::field::origin]),
         Quote(host));
    co_await refuse(http::status::forbidden, "Forbidden\n");
    co_return;
  }
  auto conn = std::make_shared<MetricsConn>(std::move(*client), config.ID);
  conn->ws.read_message_max(kMaxFrameBytes);
  // The opening and closing handshakes (a close follows a frame that is too
  // big) get the write deadline; an open connection may stay quiet for as
  // long as the page lives.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWriteTimeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  conn->ws.set_option(limits);
  auto [aec] = co_await conn->ws.async_accept(req, kToken);
  if (aec) co_return;
  std::string id = fmt::format("conn-{}", NowUnixNanos());
  {
    std::lock_guard lock(wsMu);
    while (wsConns.contains(id)) id += "_";
    conn->id = id;
    wsConns[id] = conn;
  }
  std::call_once(voiceOnce, [this] {
    voice = std::make_shared<VoiceRelays>(config.ID, [this](const std::string& message, const json& data,
                                                            const std::string& url) {
      logger->LogCustom(CustomLog{fmt::format("metric-{}", ++requestSeq), std::chrono::system_clock::now(), "info",
                                  message, data, url});
    });
  });
  // The voice relay's messages to this page go through its queue like any
  // other frame.
  PageSink toPage = [weak = std::weak_ptr<MetricsConn>(conn)](std::string frame) {
    if (auto c = weak.lock()) enqueueFrame(c, std::make_shared<const std::string>(std::move(frame)));
  };
  PageLink link{id, toPage, PanelBudget(PanelLimitsFromEnv()), std::nullopt, 0};
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, kToken);
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        Logf("[Proxy {}] metrics connection {} sent a frame over {} bytes; closing it", config.ID, id,
             kMaxFrameBytes);
      }
      break;
    }
    if (!conn->ws.got_text()) {
      voice->HandleAudio(id, beast::buffers_to_string(buffer.data()));
    } else if (std::string text = beast::buffers_to_string(buffer.data()); !voice->HandleText(id, text, toPage)) {
      // Saving images and posting to the overlay block; they run on the
      // blocking pool while this connection waits for them.
      // Named, not a temporary: GCC 12 destroys a temporary lambda inside a
      // co_await expression twice.
      auto job = [this, text = std::move(text), page = &link]() -> asio::awaitable<void> {
        handleMetricsMessage(text, page);
        co_return;
      };
      auto [thrown] = co_await asio::co_spawn(*blocking, std::move(job), asio::as_tuple(asio::use_awaitable));
      if (thrown) LogIfThrown(fmt::format("[Proxy {}] a message of metrics connection {}", config.ID, id))(thrown);
    }
    buffer.consume(buffer.size());
  }
  {
    std::lock_guard lock(wsMu);
    wsConns.erase(id);
  }
  voice->ConnectionEnded(id);
  {
    std::lock_guard lock(conn->mu);
    conn->closed = true;
    conn->queue.clear();
    conn->queuedBytes = 0;
  }
  // Executions that only this page was asked to run will not be answered.
  std::vector<std::shared_ptr<ExecQueue>> orphaned;
  {
    std::lock_guard lock(pendingExecs->mu);
    for (auto it = pendingExecs->entries.begin(); it != pendingExecs->entries.end();) {
      it->second.conns.erase(id);
      if (!it->second.conns.empty()) {
        ++it;
        continue;
      }
      if (auto queue = it->second.queue.lock()) orphaned.push_back(std::move(queue));
      it = pendingExecs->entries.erase(it);
    }
  }
  for (auto& queue : orphaned) queue->Close();
  orphaned.clear();  // may run the queues' deleters, which take the lock
  ++conn->writeSeq;
  conn->writeTimer.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(conn->ws).close(ignored);
}

int ProxyServer::Impl::sendToAll(const std::string& frame) {
  std::vector<std::shared_ptr<MetricsConn>> conns;
  {
    std::lock_guard lock(wsMu);
    for (auto& [id, c] : wsConns) conns.push_back(c);
  }
  auto shared = std::make_shared<const std::string>(frame);
  int sent = 0;
  for (auto& conn : conns) {
    if (enqueueFrame(conn, shared)) ++sent;
  }
  return sent;
}

// ---- Messages to pages

Result<Execution> ProxyServer::ExecuteJavaScript(const std::string& code) {
  auto& s = *impl_;
  auto registry = s.pendingExecs;
  std::string id = fmt::format("exec-{}", NowUnixNanos());
  std::vector<std::shared_ptr<MetricsConn>> conns;
  {
    std::lock_guard lock(s.wsMu);
    for (auto& [connID, c] : s.wsConns) conns.push_back(c);
  }
  std::shared_ptr<ExecQueue> queue;
  int sent = 0;
  {
    // Held while the code is queued, so that a page going away meanwhile
    // finds the execution with its connection listed.
    std::lock_guard lock(registry->mu);
    while (registry->entries.contains(id)) id += "_";
    // The entry lives as long as the caller holds the queue: a caller whose
    // wait ran out takes the entry with it.
    queue = std::shared_ptr<ExecQueue>(new ExecQueue, [registry, id](ExecQueue* q) {
      delete q;
      std::lock_guard lock(registry->mu);
      auto it = registry->entries.find(id);
      if (it != registry->entries.end() && it->second.queue.expired()) registry->entries.erase(it);
    });
    auto& entry = registry->entries[id];
    entry.queue = queue;
    json msg = {{"code", code}, {"id", id}, {"type", "execute"}};
    auto frame = std::make_shared<const std::string>(DumpJSON(msg));
    for (auto& conn : conns) {
      if (!enqueueFrame(conn, frame)) continue;
      entry.conns.insert(conn->id);
      ++sent;
    }
    if (sent == 0) registry->entries.erase(id);
  }
  if (sent == 0) {
    queue->Close();
    return Fail("no connected clients");
  }
  return Execution{id, std::move(queue)};
}

Result<int> ProxyServer::BroadcastToast(const std::string& kind, const std::string& title,
                                        const std::string& message, int duration) {
  json payload = {{"message", message}, {"title", title}, {"type", kind}};
  if (duration > 0) payload["duration"] = duration;
  json msg = {{"payload", payload}, {"type", "toast"}};
  int sent = impl_->sendToAll(DumpJSON(msg));
  if (sent == 0) return Fail("no connected clients");
  return sent;
}

int ProxyServer::BroadcastActivityState(bool active) {
  json msg = {{"payload", {{"active", active}}}, {"type", "activity"}};
  return impl_->sendToAll(msg.dump());
}

}  // namespace zelk::proxy
