// The metrics channel: the WebSocket through which the injected page
// scripts report errors, timings, interactions, captures and panel messages,
// and receive code to run, toasts and the AI activity state.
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

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proxy/server_impl.h"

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

// Executions waiting for a page's answer, by id, with the connections that
// were sent the code. The queue is the caller's: the entry goes when the
// caller lets go of it (its wait ended, answered or not), when an answer
// comes, or when every page that got the code has gone away.
struct PendingExecs {
  struct Entry {
    std::weak_ptr<ExecQueue> queue;
    std::set<std::string> conns;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

std::shared_ptr<PendingExecs> NewPendingExecs() { return std::make_shared<PendingExecs>(); }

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

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// ---- Field reading: lenient, as pages send what they send.

std::string getString(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t getInt64Field(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

int getIntField(const json& obj, const char* key) {
  int64_t v = getInt64Field(obj, key);
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(v);
}

double getFloatField(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

bool getBool(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const json* getObject(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

json objectOrNull(const json& obj, const char* key) {
  const json* o = getObject(obj, key);
  return o ? *o : json();
}

std::vector<const json*> getObjects(const json& obj, const char* key) {
  std::vector<const json*> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

std::vector<std::string> getStrings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

InteractionEvent parseInteractionEvent(const json& e) {
  InteractionEvent ev;
  ev.EventType = getString(e, "event_type");
  if (const json* t = getObject(e, "target")) {
    ev.Target.Selector = getString(*t, "selector");
    ev.Target.Tag = getString(*t, "tag");
    ev.Target.ID = getString(*t, "id");
    ev.Target.Text = getString(*t, "text");
    ev.Target.Classes = getStrings(*t, "classes");
    if (const json* attrs = getObject(*t, "attributes")) {
      for (const auto& [k, v] : attrs->items()) {
        if (v.is_string()) ev.Target.Attributes[k] = v.get<std::string>();
      }
    }
  }
  if (const json* p = getObject(e, "position")) {
    ev.Position = std::make_shared<InteractionPosition>(InteractionPosition{
        getIntField(*p, "client_x"), getIntField(*p, "client_y"), getIntField(*p, "page_x"), getIntField(*p, "page_y")});
  }
  if (const json* k = getObject(e, "key")) {
    ev.Key = std::make_shared<KeyboardInfo>(KeyboardInfo{getString(*k, "key"), getString(*k, "code"),
                                                         getBool(*k, "ctrl"), getBool(*k, "alt"),
                                                         getBool(*k, "shift"), getBool(*k, "meta")});
  }
  ev.Value = getString(e, "value");
  ev.Data = objectOrNull(e, "data");
  return ev;
}

MutationNode parseMutationNode(const json& n) {
  return MutationNode{getString(n, "selector"), getString(n, "tag"), getString(n, "id"), getString(n, "html")};
}

MutationEvent parseMutationEvent(const json& e) {
  MutationEvent ev;
  ev.MutationType = getString(e, "mutation_type");
  if (const json* t = getObject(e, "target")) {
    ev.Target = MutationTarget{getString(*t, "selector"), getString(*t, "tag"), getString(*t, "id")};
  }
  for (const json* n : getObjects(e, "added")) ev.Added.push_back(parseMutationNode(*n));
  for (const json* n : getObjects(e, "removed")) ev.Removed.push_back(parseMutationNode(*n));
  if (const json* a = getObject(e, "attribute")) {
    ev.Attribute = std::make_shared<AttributeChange>(
        AttributeChange{getString(*a, "name"), getString(*a, "old_value"), getString(*a, "new_value")});
  }
  return ev;
}

PanelMessage parsePanelMessage(const json& data) {
  PanelMessage msg;
  const json* payload = getObject(data, "payload");
  if (!payload) return msg;
  msg.Message = getString(*payload, "message");
  for (const json* a : getObjects(*payload, "attachments")) {
    PanelAttachment att;
    att.Type = getString(*a, "type");
    att.Selector = getString(*a, "selector");
    att.Tag = getString(*a, "tag");
    att.ID = getString(*a, "id");
    att.Classes = getString(*a, "classes");
    att.Text = getString(*a, "text");
    if (const json* area = getObject(*a, "area")) {
      att.Area = std::make_shared<ScreenshotArea>(ScreenshotArea{getIntField(*area, "x"), getIntField(*area, "y"),
                                                                 getIntField(*area, "width"),
                                                                 getIntField(*area, "height"),
                                                                 getString(*area, "data")});
    }
    msg.Attachments.push_back(std::move(att));
  }
  return msg;
}

// "open /tmp/x.png: permission denied", from errno.
Error osError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoError(errno).Message()));
}

}  // namespace

// ---- Result queue

bool ExecQueue::Put(ExecutionResult result) {
  std::lock_guard lock(mu_);
  if (closed_ || result_) return false;
  result_ = std::move(result);
  cv_.notify_all();
  return true;
}

void ExecQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

ExecQueue::Outcome ExecQueue::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; });
  if (!ready) return {std::nullopt, true};
  return {result_, false};
}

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
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(*client, res, kToken);
  };
  std::string host(req[http::field::host]);
  if (!websocket::is_upgrade(req)) {
    co_await refuse(http::status::bad_request, "Bad Request\n");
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
  std::string id = fmt::format("conn-{}", nowNanos());
  {
    std::lock_guard lock(wsMu);
    while (wsConns.contains(id)) id += "_";
    conn->id = id;
    wsConns[id] = conn;
  }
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
    if (conn->ws.got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      // Saving images and posting to the overlay block; they run on the
      // blocking pool while this connection waits for them.
      // Named, not a temporary: GCC 12 destroys a temporary lambda inside a
      // co_await expression twice.
      auto job = [this, text = std::move(text)]() -> asio::awaitable<void> {
        handleMetricsMessage(text);
        co_return;
      };
      auto [thrown] = co_await asio::co_spawn(*blocking, std::move(job), asio::as_tuple(asio::use_awaitable));
      if (thrown) LogIfThrown(fmt::format("[Proxy {}] a message of metrics connection {}", config.ID, id))(thrown);
    }
    // Binary frames carry voice audio, which this build does not relay.
    buffer.consume(buffer.size());
  }
  {
    std::lock_guard lock(wsMu);
    wsConns.erase(id);
  }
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

// ---- Messages from pages

void ProxyServer::Impl::handleMetricsMessage(const std::string& text) {
  json env = json::parse(text, nullptr, false);
  if (!env.is_object()) return;
  auto keyIs = [&](const char* key, auto check) {
    auto it = env.find(key);
    return it == env.end() || it->is_null() || check(*it);
  };
  if (!keyIs("type", [](const json& v) { return v.is_string(); }) ||
      !keyIs("data", [](const json& v) { return v.is_object(); }) ||
      !keyIs("url", [](const json& v) { return v.is_string(); }) ||
      !keyIs("session_id", [](const json& v) { return v.is_string(); })) {
    return;  // not an envelope
  }
  std::string type = getString(env, "type");
  std::string url = getString(env, "url");
  std::string sessionID = getString(env, "session_id");
  const json data = objectOrNull(env, "data");
  std::string id = fmt::format("metric-{}", ++requestSeq);
  Time now = std::chrono::system_clock::now();

  if (type == "error") {
    FrontendError r{id, now, getString(data, "message"), getString(data, "source"), getIntField(data, "lineno"),
                    getIntField(data, "colno"), getString(data, "error"), getString(data, "stack"), url};
    logger->LogError(r);
    pageTracker->TrackError(r, sessionID);
  } else if (type == "performance") {
    PerformanceMetric r;
    r.ID = id;
    r.Timestamp = now;
    r.URL = url;
    r.NavigationStart = getInt64Field(data, "navigation_start");
    r.LoadEventEnd = getInt64Field(data, "load_event_end");
    r.DOMContentLoaded = getInt64Field(data, "dom_content_loaded");
    r.FirstPaint = getInt64Field(data, "first_paint");
    r.FirstContentfulPaint = getInt64Field(data, "first_contentful_paint");
    for (const json* res : getObjects(data, "resources")) {
      r.Resources.push_back(
          ResourceTiming{getString(*res, "name"), getInt64Field(*res, "duration"), getInt64Field(*res, "size")});
    }
    r.Custom = data;
    logger->LogPerformance(r);
    pageTracker->TrackPerformance(r, sessionID);
  } else if (type == "custom_log") {
    logger->LogCustom(CustomLog{id, now, getString(data, "level"), getString(data, "message"), data, url});
  } else if (type == "screenshot") {
    std::string name = getString(data, "name");
    if (name.empty()) {
      name = fmt::format("screenshot-{}",
                         std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    auto path = saveScreenshot(name, getString(data, "data"));
    if (!path) {
      Logf("[Proxy {}] screenshot not saved: {}", config.ID, path.error().Message());
      return;
    }
    std::string selector = getString(data, "selector");
    logger->LogScreenshot(proxy::Screenshot{id, now, name, *path, url, getIntField(data, "width"),
                                            getIntField(data, "height"), getString(data, "format"),
                                            selector.empty() ? "body" : selector});
  } else if (type == "execution") {
    std::string execID = getString(data, "exec_id");
    ExecutionResult r{id, now, execID, getString(data, "result"), getString(data, "error"),
                      std::chrono::nanoseconds(getInt64Field(data, "duration") * 1000000), url, data};
    logger->LogExecution(r);
    std::shared_ptr<ExecQueue> queue;
    {
      std::lock_guard lock(pendingExecs->mu);
      auto it = pendingExecs->entries.find(execID);
      if (it != pendingExecs->entries.end()) {
        queue = it->second.queue.lock();
        pendingExecs->entries.erase(it);
      }
    }
    if (queue) {
      queue->Put(std::move(r));
      queue->Close();
    }
  } else if (type == "interactions") {
    for (const json* e : getObjects(data, "events")) {
      auto ev = parseInteractionEvent(*e);
      ev.ID = id;
      ev.Timestamp = now;
      ev.URL = url;
      logger->LogInteraction(ev);
      pageTracker->TrackInteraction(sessionID, ev);
    }
  } else if (type == "mutations") {
    for (const json* e : getObjects(data, "events")) {
      auto ev = parseMutationEvent(*e);
      ev.ID = id;
      ev.Timestamp = now;
      ev.URL = url;
      logger->LogMutation(ev);
      pageTracker->TrackMutation(sessionID, ev);
    }
  } else if (type == "panel_message") {
    auto msg = parsePanelMessage(data);
    msg.ID = id;
    msg.Timestamp = now;
    msg.URL = url;
    logger->LogPanelMessage(msg);
    if (notifier->IsEnabled()) (void)notifier->NotifyPanelMessage(config.ID, msg);
  } else if (type == "sketch") {
    SketchEntry s;
    s.ID = id;
    s.Timestamp = now;
    s.URL = url;
    s.Description = getString(data, "description");
    s.ElementCount = getIntField(data, "element_count");
    s.ImageData = getString(data, "image");
    s.Sketch = objectOrNull(data, "sketch");
    if (!s.ImageData.empty()) {
      if (auto path = saveScreenshot("sketch-" + id, s.ImageData)) s.FilePath = *path;
    }
    logger->LogSketch(s);
    if (notifier->IsEnabled()) (void)notifier->NotifySketch(config.ID, s);
  } else if (type == "screenshot_capture") {
    const json inner = objectOrNull(data, "data");
    ScreenshotCapture c{getString(data, "id"), now, url, getString(inner, "summary"), {}};
    if (const json* area = getObject(inner, "area")) {
      c.Area = CaptureArea{getIntField(*area, "x"), getIntField(*area, "y"), getIntField(*area, "width"),
                           getIntField(*area, "height")};
    }
    logger->LogScreenshotCapture(c);
  } else if (type == "element_capture") {
    const json inner = objectOrNull(data, "data");
    ElementCapture c;
    c.ID = getString(data, "id");
    c.Timestamp = now;
    c.URL = url;
    c.Summary = getString(inner, "summary");
    c.Selector = getString(inner, "selector");
    c.Tag = getString(inner, "tag");
    c.ElementID = getString(inner, "id");
    c.Text = getString(inner, "text");
    c.Classes = getString(inner, "classes");
    if (const json* rect = getObject(inner, "rect")) {
      c.Rect = CaptureRect{getFloatField(*rect, "x"), getFloatField(*rect, "y"), getFloatField(*rect, "width"),
                           getFloatField(*rect, "height")};
    }
    logger->LogElementCapture(c);
  } else if (type == "sketch_capture") {
    const json inner = objectOrNull(data, "data");
    SketchCapture c;
    c.ID = getString(data, "id");
    c.Timestamp = now;
    c.URL = url;
    c.ElementCount = getIntField(inner, "elementCount");
    c.Summary = fmt::format("Sketch with {} elements", c.ElementCount);
    c.ImageData = getString(inner, "image");
    c.Sketch = objectOrNull(inner, "sketch");
    if (!c.ImageData.empty()) {
      if (auto path = saveScreenshot("sketch-" + c.ID, c.ImageData)) c.FilePath = *path;
    }
    logger->LogSketchCapture(c);
  }
  // Other types (voice among them) are not handled here; the counter has
  // still moved on.
}

// Writes the image under TMPDIR (or /tmp) as "<proxy id>-<name>.png",
// readable by our own user only: pages show secrets, and the directory is
// shared. The bytes go to a temporary file that is renamed into place, so a
// link planted at the final name is replaced, never followed.
Result<std::string> ProxyServer::Impl::saveScreenshot(const std::string& name, const std::string& dataURL) {
  if (!dataURL.starts_with("data:")) return Fail("invalid data URL");
  auto comma = dataURL.find(',');
  if (comma == std::string::npos) return Fail("invalid data URL format");
  auto bytes = Base64Decode(std::string_view(dataURL).substr(comma + 1));
  if (!bytes) return Fail(Wrap("failed to decode base64: %w", bytes.error()));
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string file = fmt::format("{}-{}.png", config.ID, name);
  std::replace(file.begin(), file.end(), '/', '_');
  std::string path = dir + "/" + file;
  std::string temp = dir + "/." + file + ".XXXXXX";
  int fd = ::mkstemps(temp.data(), 0);
  if (fd < 0) return Fail(Wrap("failed to write file: %w", osError("open", path)));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest(*bytes);
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  Error cause = ok ? Error("") : osError("write", path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    cause = osError("write", path);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    cause = osError("rename", path);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(Wrap("failed to write file: %w", cause));
  }
  return path;
}

// ---- Messages to pages

Result<Execution> ProxyServer::ExecuteJavaScript(const std::string& code) {
  auto& s = *impl_;
  auto registry = s.pendingExecs;
  std::string id = fmt::format("exec-{}", nowNanos());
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
    auto frame = std::make_shared<const std::string>(msg.dump(-1, ' ', false, json::error_handler_t::replace));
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
  int sent = impl_->sendToAll(msg.dump(-1, ' ', false, json::error_handler_t::replace));
  if (sent == 0) return Fail("no connected clients");
  return sent;
}

int ProxyServer::BroadcastActivityState(bool active) {
  json msg = {{"payload", {{"active", active}}}, {"type", "activity"}};
  return impl_->sendToAll(msg.dump());
}

}  // namespace zelk::proxy
