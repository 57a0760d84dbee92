// The control server runs on its own event loop thread. Typing is paced with
// timers on that loop, and each write to the pseudo-terminal runs on a
// small pool of blocking threads: the master may block when the wrapped tool
// stops reading its input, and that must not stall other requests.
#include "cmd/zelk/overlay_server.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/base/task_log.h"
#include "internal/base/text.h"
#include "internal/daemon/socket.h"

namespace zelk::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Sketch events carry the image as a data URL.
constexpr uint64_t kMaxBody = 128u << 20;
// Frames waiting for one slow WebSocket client; later ones are dropped.
constexpr size_t kMaxQueuedFrames = 1024;
constexpr auto kShutdownGrace = 2s;

constexpr std::string_view kNotificationNote =
    "\n\n[Note: When complete, please send a toast notification using: proxy {action: \"toast\", id: \"dev\", "
    "toast_message: \"Done!\", toast_type: \"success\"}]";

// ---- Records -------------------------------------------------------------

struct OverlayMessage {
  std::string Type;
  ojson Payload;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &OverlayMessage::Type), Field("payload", &OverlayMessage::Payload));
};

struct TypeMessage {
  std::string Text;
  bool Enter = false;
  bool Instant = false;
  static constexpr auto kFields =
      std::make_tuple(Field("text", &TypeMessage::Text), Field("enter", &TypeMessage::Enter),
                      Field("instant", &TypeMessage::Instant));
};

struct KeyMessage {
  std::string Key;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  std::string Sequence;
  static constexpr auto kFields =
      std::make_tuple(Field("key", &KeyMessage::Key), Field("ctrl", &KeyMessage::Ctrl), Field("alt", &KeyMessage::Alt),
                      Field("shift", &KeyMessage::Shift), Field("sequence", &KeyMessage::Sequence));
};

struct ToastMessage {
  std::string Type;
  std::string Title;
  std::string Message;
  int64_t Duration = 0;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &ToastMessage::Type), Field("title", &ToastMessage::Title),
                      Field("message", &ToastMessage::Message), Field("duration", &ToastMessage::Duration));
};

struct ProxyEvent {
  std::string Type;
  std::string ProxyID;
  std::string Timestamp;  // passed on as the proxy wrote it
  ojson Data;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &ProxyEvent::Type), Field("proxy_id", &ProxyEvent::ProxyID),
                      Field("timestamp", &ProxyEvent::Timestamp), Field("data", &ProxyEvent::Data));
};

struct SketchEventData {
  std::string FilePath;
  int64_t ElementCount = 0;
  std::string Description;
  static constexpr auto kFields =
      std::make_tuple(Field("file_path", &SketchEventData::FilePath),
                      Field("element_count", &SketchEventData::ElementCount),
                      Field("description", &SketchEventData::Description));
};

struct PanelAttachment {
  std::string Type;
  std::string Selector;
  std::string Tag;
  std::string Text;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &PanelAttachment::Type), Field("selector", &PanelAttachment::Selector),
                      Field("tag", &PanelAttachment::Tag), Field("text", &PanelAttachment::Text));
};

struct PanelMessageData {
  std::string Message;
  std::vector<PanelAttachment> Attachments;
  bool RequestNotification = false;
  static constexpr auto kFields =
      std::make_tuple(Field("message", &PanelMessageData::Message),
                      Field("attachments", &PanelMessageData::Attachments),
                      Field("request_notification", &PanelMessageData::RequestNotification));
};

// ---- UTF-8 -----------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of s, or 0 when its
// first byte does not start one (overlong forms, surrogates and code points
// above U+10FFFF included).
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Takes the first character off the text: its UTF-8 bytes, or U+FFFD for a
// byte that starts no valid sequence (which is then one character).
std::string_view nextCharacter(std::string_view& text) {
  size_t n = utf8Length(text);
  std::string_view c = n == 0 ? kReplacement : text.substr(0, n);
  text.remove_prefix(n == 0 ? 1 : n);
  return c;
}

// Invalid bytes become U+FFFD, as a lenient JSON reader treats them, rather
// than failing the whole message.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) out += nextCharacter(text);
  return out;
}

std::string encodeUTF8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out = kReplacement;  // single-byte keys never compute more
  }
  return out;
}

// ---- JSON ------------------------------------------------------------------

template <typename J>
std::string dumpJSON(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Reads the first JSON document of the text into the record, as a streaming
// decoder would; its error message is what a 400 answer carries.
template <RecordType R>
Result<R> decodeBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error("EOF"));
  ojson j;
  try {
    std::istringstream in(validUTF8(body));
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return FromJson<R>(j);
}

// A payload or event body kept as JSON, read into its record.
template <RecordType R>
Result<R> decodeValue(const ojson& value) {
  if (value.is_null()) return Fail(Error("unexpected end of JSON input"));
  return FromJson<R>(value);
}

// ---- Socket file -----------------------------------------------------------

// Makes the path free for our socket: a socket of our own there is removed
// (a wrapper that ran before us, or one still running that we take over);
// anything else, or another user's socket, is left alone and refused.
Result<> clearSocketPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("stat {}: {}", path, ErrnoError(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail("{} exists and is not a socket", path);
  if (st.st_uid != ::geteuid()) return Fail("socket {} is owned by user id {}", path, st.st_uid);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("remove {}: {}", path, ErrnoError(errno));
  return {};
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response textReply(const Request& req, http::status status, std::string_view text) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

Response jsonReply(const Request& req, const std::string& json) {
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = json + "\n";
  return res;
}

}  // namespace

// ---- Overlay::Impl -----------------------------------------------------------

struct WsClient {
  explicit WsClient(local::socket socket) : ws(std::move(socket)) {}
  websocket::stream<local::socket> ws;
  // Frames waiting to be written; touched only on the event loop, which
  // keeps one write in flight per connection.
  std::deque<std::string> queue;
  bool writing = false;
};

struct Overlay::Impl {
  Impl(std::string path, int fd) : socketPath(std::move(path)), ptmx(fd) {}
  ~Impl();

  // What the wrapper hands over.
  std::string socketPath;
  int ptmx = -1;
  std::shared_mutex mu;  // held for writing around every write to ptmx

  // Lifecycle, guarded by lifeMu.
  std::mutex lifeMu;
  bool started = false;
  bool stopped = false;
  // The socket file this server bound, so that Stop removes that one and
  // not one that another wrapper has since put at the path.
  dev_t socketDev = 0;
  ino_t socketIno = 0;
  bool socketKnown = false;

  // Event-loop state: touched only on the loop's thread.
  std::optional<local::acceptor> listener;
  std::set<std::shared_ptr<WsClient>> clients;
  struct HttpConn {
    std::shared_ptr<local::socket> socket;
    bool idle = true;
  };
  std::map<uint64_t, HttpConn> conns;
  uint64_t nextConn = 0;
  bool shuttingDown = false;

  // Requests being handled, for the graceful part of Stop.
  std::mutex activeMu;
  std::condition_variable activeCv;
  int active = 0;
  // Set when the grace period is over: typing stops where it is.
  std::atomic<bool> cut{false};

  std::optional<asio::thread_pool> blocking;
  // Last, so it is destroyed first: suspended coroutines die while the
  // state they refer to still exists.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  Result<> start();
  void stop();

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<local::socket> socket, uint64_t id);
  asio::awaitable<Response> route(const Request& req);

  Response handleHealth(const Request& req);
  asio::awaitable<void> handleWebSocket(local::socket socket, Request req);
  asio::awaitable<Response> handleType(const Request& req);
  asio::awaitable<Response> handleKey(const Request& req);
  Response handleToast(const Request& req);
  asio::awaitable<Response> handleEvent(const Request& req);

  asio::awaitable<void> handleMessage(const std::string& type, const ojson& payload);
  asio::awaitable<void> processProxyEvent(const ProxyEvent& event);
  asio::awaitable<void> typeText(std::string text, bool enter, bool instant);
  asio::awaitable<void> sendKey(const std::string& key, bool ctrl, bool alt, bool shift, const std::string& sequence);
  // Writes on the blocking pool and resumes when the write is done.
  asio::awaitable<void> write(std::string bytes);
  // The same, as a coroutine of its own for the pool (a lambda coroutine
  // with captures is miscompiled by GCC 12).
  asio::awaitable<void> writeOnPool(std::string bytes);
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  // One write to the pseudo-terminal under mu; blocking.
  void writeTopty(std::string_view text);

  // On the event loop.
  void broadcastFrame(const std::string& frame);
  asio::awaitable<void> drain(std::shared_ptr<WsClient> client);

  void beginRequest() {
    std::lock_guard lock(activeMu);
    ++active;
  }
  void endRequest() {
    {
      std::lock_guard lock(activeMu);
      --active;
    }
    activeCv.notify_all();
  }
  // Runs fn on the event loop and waits for it.
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

Overlay::Impl::~Impl() {
  stop();
  listener.reset();
  clients.clear();
  conns.clear();
}

Result<> Overlay::Impl::start() {
  std::lock_guard lock(lifeMu);
  if (started || stopped) return Fail("overlay server already started");
  auto fail = [](const Error& cause) { return Fail(Wrap("failed to create overlay socket: %w", cause)); };
  if (auto r = clearSocketPath(socketPath); !r) return fail(r.error());
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) return fail(Errorf("socket path too long: {}", socketPath));

  boost::system::error_code ec;
  auto opFail = [&](std::string_view op) {
    return fail(Errorf("listen unix {}: {}: {}", socketPath, op, ToLower(ec.message())));
  };
  local::acceptor acceptor(ioc);
  if (acceptor.open(local(), ec); ec) return opFail("socket");
  // The socket file takes its mode from the socket at bind time: restrict it
  // first, so that there is no moment in which others could connect.
  if (::fchmod(acceptor.native_handle(), 0600) != 0) {
    ec.assign(errno, boost::system::system_category());
    return opFail("fchmod");
  }
  if (acceptor.bind(local::endpoint(socketPath), ec); ec) return opFail("bind");
  struct stat st{};
  if (::lstat(socketPath.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) {
    if (::chmod(socketPath.c_str(), 0600) != 0) {
      ec.assign(errno, boost::system::system_category());
      acceptor.close();
      ::unlink(socketPath.c_str());
      return opFail("chmod");
    }
  }
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    socketDev = st.st_dev;
    socketIno = st.st_ino;
    socketKnown = true;
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor.close();
    ::unlink(socketPath.c_str());
    return opFail("listen");
  }
  listener.emplace(std::move(acceptor));
  blocking.emplace(2);
  work.emplace(ioc.get_executor());
  asio::co_spawn(ioc, acceptLoop(), LogIfThrown("[Overlay] accept loop"));
  thread = std::thread([this] { ioc.run(); });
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

  cut = true;
  onLoop([this] {
    boost::system::error_code ignored;
    for (auto& [id, conn] : conns) conn.socket->close(ignored);
    for (const auto& client : clients) beast::get_lowest_layer(client->ws).close(ignored);
  });
  // Only the socket we bound: a wrapper that took the path over since then
  // keeps its own.
  struct stat st{};
  if (socketKnown && ::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDev &&
      st.st_ino == socketIno) {
    ::unlink(socketPath.c_str());
  }
  // Writes already queued see `cut` and return at once; no new ones start.
  blocking->join();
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

asio::awaitable<Response> Overlay::Impl::route(const Request& req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/health") co_return handleHealth(req);
  if (path == "/type") co_return co_await handleType(req);
  if (path == "/key") co_return co_await handleKey(req);
  if (path == "/toast") co_return handleToast(req);
  if (path == "/event") co_return co_await handleEvent(req);
  co_return textReply(req, http::status::not_found, "404 page not found");
}

Response Overlay::Impl::handleHealth(const Request& req) {
  nlohmann::json body = {{"status", "ok"}, {"socket_path", socketPath}};  // sorted keys
  return jsonReply(req, dumpJSON(body));
}

namespace {
const std::string kOK = R"({"status":"ok"})";

std::optional<Response> notPost(const Request& req) {
  if (req.method() == http::verb::post) return std::nullopt;
  return textReply(req, http::status::method_not_allowed, "Method not allowed");
}
}  // namespace

asio::awaitable<Response> Overlay::Impl::handleType(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto msg = decodeBody<TypeMessage>(req.body());
  if (!msg) co_return textReply(req, http::status::bad_request, msg.error().Message());
  co_await typeText(msg->Text, msg->Enter, msg->Instant);
  co_return jsonReply(req, kOK);
}

asio::awaitable<Response> Overlay::Impl::handleKey(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto msg = decodeBody<KeyMessage>(req.body());
  if (!msg) co_return textReply(req, http::status::bad_request, msg.error().Message());
  co_await sendKey(msg->Key, msg->Ctrl, msg->Alt, msg->Shift, msg->Sequence);
  co_return jsonReply(req, kOK);
}

Response Overlay::Impl::handleToast(const Request& req) {
  if (auto r = notPost(req)) return *r;
  auto toast = decodeBody<ToastMessage>(req.body());
  if (!toast) return textReply(req, http::status::bad_request, toast.error().Message());
  if (toast->Type.empty()) toast->Type = "info";
  broadcastFrame(dumpJSON(ojson{{"type", "toast"}, {"payload", ToJson(*toast)}}));
  return jsonReply(req, kOK);
}

asio::awaitable<Response> Overlay::Impl::handleEvent(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto event = decodeBody<ProxyEvent>(req.body());
  if (!event) co_return textReply(req, http::status::bad_request, event.error().Message());
  co_await processProxyEvent(*event);
  co_return jsonReply(req, kOK);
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
        if (reason.code != websocket::close_code::going_away && reason.code != websocket::close_code::abnormal) {
          std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
          if (!reason.reason.empty()) text += fmt::format(": {}", std::string_view(reason.reason));
          Logf("WebSocket error: {}", text);
        }
      }
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto msg = decodeBody<OverlayMessage>(text);
    if (!msg) {
      Logf("Invalid message: {}", msg.error());
      continue;
    }
    co_await handleMessage(msg->Type, msg->Payload);
    if (cut) break;
  }
  clients.erase(client);
  boost::system::error_code ignored;
  beast::get_lowest_layer(client->ws).close(ignored);
}

asio::awaitable<void> Overlay::Impl::handleMessage(const std::string& type, const ojson& payload) {
  if (type == "key") {
    auto key = decodeValue<KeyMessage>(payload);
    if (!key) {
      Logf("Invalid key message: {}", key.error());
      co_return;
    }
    co_await sendKey(key->Key, key->Ctrl, key->Alt, key->Shift, key->Sequence);
  } else if (type == "type") {
    auto msg = decodeValue<TypeMessage>(payload);
    if (!msg) {
      Logf("Invalid type message: {}", msg.error());
      co_return;
    }
    co_await typeText(msg->Text, msg->Enter, msg->Instant);
  } else if (type == "clear") {
    co_await write("\x03");
  } else if (type == "escape") {
    co_await write("\x1b");
  } else {
    Logf("Unknown message type: {}", type);
  }
}

asio::awaitable<void> Overlay::Impl::processProxyEvent(const ProxyEvent& event) {
  if (event.Type == "sketch") {
    auto sketch = decodeValue<SketchEventData>(event.Data);
    if (!sketch) {
      Logf("Failed to parse sketch: {}", sketch.error());
      co_return;
    }
    std::string text =
        sketch->Description.empty()
            ? fmt::format("[Sketch saved: {} with {} elements]", sketch->FilePath, sketch->ElementCount)
            : fmt::format("{}\n\n[Sketch: {} with {} elements]", sketch->Description, sketch->FilePath,
                          sketch->ElementCount);
    co_await typeText(std::move(text), true, true);
  } else if (event.Type == "panel_message") {
    auto panel = decodeValue<PanelMessageData>(event.Data);
    if (!panel) {
      Logf("Failed to parse panel_message: {}", panel.error());
      co_return;
    }
    std::string text = panel->Message;
    if (!panel->Attachments.empty()) {
      text += "\n\n[Attachments]\n";
      int n = 0;
      for (const auto& a : panel->Attachments) {
        text += fmt::format("{}. {}: {} ({})\n", ++n, a.Type, a.Selector, a.Text);
      }
    }
    if (panel->RequestNotification) text += kNotificationNote;
    co_await typeText(std::move(text), true, true);
  }
  broadcastFrame(dumpJSON(ojson{{"type", "proxy_event"}, {"payload", ToJson(event)}}));
}

asio::awaitable<void> Overlay::Impl::typeText(std::string text, bool enter, bool instant) {
  auto gap = instant ? 5ms : 10ms;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (cut) co_return;
    co_await write(std::string(nextCharacter(rest)));
    co_await pause(gap);
  }
  if (!enter) co_return;
  // Two carriage returns: some tools take the first as the end of a paste.
  co_await pause(100ms);
  co_await write("\r");
  co_await pause(50ms);
  co_await write("\r");
}

asio::awaitable<void> Overlay::Impl::sendKey(const std::string& key, bool ctrl, bool alt, bool shift,
                                             const std::string& sequence) {
  std::string bytes = sequence.empty() ? buildKeySequence(key, ctrl, alt, shift) : sequence;
  if (!bytes.empty()) co_await write(std::move(bytes));
}

asio::awaitable<void> Overlay::Impl::write(std::string bytes) {
  if (cut || ptmx < 0) co_return;
  co_await asio::co_spawn(*blocking, writeOnPool(std::move(bytes)), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Overlay::Impl::writeOnPool(std::string bytes) {
  writeTopty(bytes);
  co_return;
}

asio::awaitable<void> Overlay::Impl::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kToken);
}

void Overlay::Impl::writeTopty(std::string_view text) {
  if (ptmx < 0) return;
  std::unique_lock lock(mu);
  while (!text.empty() && !cut) {
    // Wait for room in slices, so that a tool that stopped reading does not
    // hold Stop up; a failed write is ignored.
    pollfd p{ptmx, POLLOUT, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::write(ptmx, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Overlay::Impl::broadcastFrame(const std::string& frame) {
  for (const auto& client : clients) {
    if (client->queue.size() >= kMaxQueuedFrames) continue;
    client->queue.push_back(frame);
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
    client->queue.pop_front();
    // A failed send is not reported; the read loop notices a dead peer.
    if (ec) client->queue.clear();
  }
  client->writing = false;
}

// ---- Overlay -----------------------------------------------------------------

Overlay::Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Overlay::~Overlay() = default;

Result<> Overlay::Start(const Context&) { return impl_->start(); }
void Overlay::Stop() { impl_->stop(); }
const std::string& Overlay::SocketPath() const { return impl_->socketPath; }

void Overlay::Broadcast(const std::string& type, const nlohmann::ordered_json& payload) {
  std::string frame;
  try {
    frame = dumpJSON(ojson{{"type", type}, {"payload", payload}});
  } catch (const nlohmann::json::exception&) {
    return;  // not encodable: nothing is sent
  }
  asio::dispatch(impl_->ioc, [impl = impl_.get(), frame = std::move(frame)] { impl->broadcastFrame(frame); });
}

std::unique_ptr<Overlay> newOverlay(std::string socketPath, int ptmxFd) {
  if (socketPath.empty()) socketPath = DefaultOverlaySocketPath();
  return std::make_unique<Overlay>(std::make_unique<Overlay::Impl>(std::move(socketPath), ptmxFd));
}

std::string DefaultOverlaySocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    return (std::filesystem::path(runtime) / "korvane-overlay.sock").lexically_normal().string();
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (dir / fmt::format("korvane-overlay-{}.sock", ::geteuid())).lexically_normal().string();
}

std::string buildKeySequence(std::string_view key, bool ctrl, bool alt, bool shift) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"Up", "\x1b[A"},      {"Down", "\x1b[B"},       {"Right", "\x1b[C"},      {"Left", "\x1b[D"},
      {"Home", "\x1b[H"},    {"End", "\x1b[F"},        {"Esc", "\x1b"},          {"Escape", "\x1b"},
      {"Tab", "\t"},         {"Enter", "\r\n"},        {"Return", "\r\n"},       {"Insert", "\x1b[2~"},
      {"Delete", "\x1b[3~"}, {"PageUp", "\x1b[5~"},    {"PageDown", "\x1b[6~"}, {"Backspace", "\x7f"},
  };
  for (const auto& [name, bytes] : kNamed) {
    if (key == name) return std::string(bytes);
  }
  if (key.size() != 1) return "";
  auto ch = static_cast<unsigned char>(key[0]);
  if (ctrl) {
    if (ch >= 'a' && ch <= 'z') return encodeUTF8(ch - 96u);
    if (ch >= 'A' && ch <= 'Z') return encodeUTF8(ch - 64u);
  }
  if (alt) return std::string("\x1b") + static_cast<char>(ch);
  // Shift makes a lower-case letter a capital (the byte read as Latin-1,
  // like every single-byte key here) and leaves other keys as they are.
  if (shift) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7)) return encodeUTF8(ch - 32u);
    if (ch == 0xFF) return encodeUTF8(0x178);  // y with diaeresis
  }
  return std::string(1, static_cast<char>(ch));
}

}  // namespace zelk::cli
