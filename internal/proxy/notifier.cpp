// Each post opens a fresh connection to the overlay's socket and runs on a
// private event loop, so that the caller (a metrics connection's reader)
// simply blocks until the overlay answers or the time limit passes.
#include "internal/proxy/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace zelk::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

// The envelope of an /event post. The order of kFields is the order of the keys on the wire, and
// Data is an ordered_json so that the payload keeps its own key order too.
struct OverlayEvent {
  std::string Type;
  std::string ProxyID;
  SysTime Timestamp;
  nlohmann::ordered_json Data;

  static constexpr auto kFields =
      std::make_tuple(Field("type", &OverlayEvent::Type), Field("proxy_id", &OverlayEvent::ProxyID),
                      Field("timestamp", &OverlayEvent::Timestamp), Field("data", &OverlayEvent::Data));
};

// Both forms of a peer hanging up read as "EOF". Other messages are lowercased to fit
// mid-sentence, so "No such file or directory" ends up as "connect: no such file or directory".
std::string errorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  return ToLower(ec.message());
}

// POSTs a JSON body to the overlay's socket and returns the response status
// once its headers have arrived; the body is not read. The socket must be
// served by our own user: page events are not handed to anyone else.
Result<int> postJSON(const std::string& socketPath, std::string_view target, std::string body,
                     std::chrono::milliseconds timeout) {
  // The URL only labels error messages; the connection itself goes to socketPath.
  std::string url = fmt::format("http://localhost{}", target);
  auto fail = [&](const std::string& what) { return Fail("Post {}: {}", Quote(url), what); };
  // Uses >= because the path needs room for its terminating null: with a 108-byte sun_path, 107
  // characters is the longest accepted. The endpoint constructor below would throw on a longer
  // path, so this check turns that case into an ordinary failure.
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(fmt::format("dial unix {}: socket path too long", socketPath));
  }

  asio::io_context ioc;
  local::socket socket(ioc);
  asio::steady_timer deadline(ioc, timeout);
  bool timedOut = false;
  // A cancelled timer arrives here with an error set and does nothing. On expiry, closing the
  // socket aborts whichever connect, write or read is pending, so that the loop can run dry.
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timedOut = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "localhost");
  req.set(http::field::content_type, "application/json");
  req.keep_alive(false);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // headers only

  std::optional<std::string> failure;
  int status = 0;
  // Ends the exchange with an error text or, for success, nullopt. Cancelling the timer matters on
  // success as well: while it is pending, ioc.run() would not return before the full time limit.
  auto finish = [&](std::optional<std::string> err) {
    failure = std::move(err);
    deadline.cancel();
  };
  // Connect, write and read are chained, each started by the handler before it. The handlers hold
  // references to this function's locals, which is sound because run() returns only when no
  // handler is left.
  socket.async_connect(local::endpoint(socketPath), [&](boost::system::error_code ec) {
    if (ec) return finish(fmt::format("dial unix {}: connect: {}", socketPath, errorText(ec)));
    auto uid = PeerUid(socket.native_handle());
    if (!uid) return finish(fmt::format("dial unix {}: {}", socketPath, uid.error()));
    // The peer is known only once connected, so the check sits here, ahead of the first write.
    if (*uid != ::geteuid()) {
      return finish(fmt::format("overlay socket {} is served by user id {}, not by this user", socketPath, *uid));
    }
    http::async_write(socket, req, [&](boost::system::error_code wec, size_t) {
      if (wec) return finish(fmt::format("write unix {}: {}", socketPath, errorText(wec)));
      http::async_read_header(socket, buffer, parser, [&](boost::system::error_code rec, size_t) {
        if (rec) return finish(fmt::format("read unix {}: {}", socketPath, errorText(rec)));
        status = static_cast<int>(parser.get().result_int());
        finish(std::nullopt);
      });
    });
  });
  // Runs the handlers on the calling thread, which is why timedOut, failure and status need no
  // lock.
  ioc.run();

  // Looked at before failure, because closing the socket on expiry also makes the aborted step
  // record an error of its own.
  if (timedOut) {
    // Whole seconds print as such: 5000 ms gives "5s", while 50 gives "50ms" and 1500 gives
    // "1500ms".
    std::string limit = timeout.count() % 1000 == 0 ? fmt::format("{}s", timeout.count() / 1000)
                                                    : fmt::format("{}ms", timeout.count());
    return fail(fmt::format("timed out after {} awaiting response headers", limit));
  }
  if (failure) return fail(*failure);
  return status;
}

}  // namespace

std::unique_ptr<OverlayNotifier> NewOverlayNotifier(std::chrono::milliseconds requestTimeout) {
  return std::make_unique<OverlayNotifier>(requestTimeout);
}

void OverlayNotifier::SetEndpoint(std::string socketPath) {
  std::unique_lock lock(mu_);
  // Must be read before the move below leaves socketPath unspecified. Flag and path change under
  // one lock, so a reader cannot see one without the other.
  enabled_ = !socketPath.empty();
  socketPath_ = std::move(socketPath);
}

std::string OverlayNotifier::GetEndpoint() const {
  std::shared_lock lock(mu_);
  return socketPath_;
}

bool OverlayNotifier::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

namespace {
// Drops the status code: a 500 from the overlay, or the 0 of a disabled notifier, is still
// success. Only a post that got no response, or could not be built, is an error.
Result<> anyStatus(Result<int> status) {
  if (!status) return Fail(status.error());
  return {};
}
}  // namespace

Result<int> OverlayNotifier::NotifyPanelMessage(const std::string& proxyID, const PanelMessage& message) {
  return send("panel_message", proxyID, ToJson(message));
}

Result<> OverlayNotifier::NotifySketch(const std::string& proxyID, const SketchEntry& sketch) {
  return anyStatus(send("sketch", proxyID, ToJson(sketch)));
}

Result<> OverlayNotifier::NotifyInteraction(const std::string& proxyID, const InteractionEvent& interaction) {
  return anyStatus(send("interaction", proxyID, ToJson(interaction)));
}

Result<> OverlayNotifier::NotifyCustom(const std::string& proxyID, const std::string& eventType,
                                       const nlohmann::json& data) {
  // A plain json object holds its keys sorted, and the conversion keeps that order: {"b":1,"a":2}
  // is sent as {"a":2,"b":1}.
  return anyStatus(send(eventType, proxyID, nlohmann::ordered_json(data)));
}

// Returns a copy so that the lock is released before the post starts; SetEndpoint need not wait
// for a slow overlay.
std::optional<std::string> OverlayNotifier::endpoint() const {
  std::shared_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  return socketPath_;
}

// Unlike send, this writes no log lines: a disabled notifier gives silent success, and a failed
// post is reported only through the result.
Result<> OverlayNotifier::TypeToOverlay(const std::string& text, bool enter) {
  auto path = endpoint();
  if (!path) return {};
  nlohmann::json body = {{"text", text}, {"enter", enter}, {"instant", true}};  // sorted keys
  auto status = postJSON(*path, "/type", DumpJSON(body), requestTimeout_);
  if (!status) return Fail(status.error());
  return {};
}

Result<> OverlayNotifier::SendKeyToOverlay(const std::string& key, bool ctrl, bool alt, bool shift) {
  auto path = endpoint();
  if (!path) return {};
  nlohmann::json body = {{"key", key}, {"ctrl", ctrl}, {"alt", alt}, {"shift", shift}};  // sorted keys
  auto status = postJSON(*path, "/key", DumpJSON(body), requestTimeout_);
  if (!status) return Fail(status.error());
  return {};
}

Result<int> OverlayNotifier::send(const std::string& type, const std::string& proxyID, nlohmann::ordered_json data) {
  auto path = endpoint();
  if (!path) {
    Logf("[OverlayNotifier] not enabled or no client, dropping event type={}", type);
    return 0;
  }
  std::string body;
  // A JSON exception raised while the event is built becomes a logged failure here instead of
  // reaching the caller.
  try {
    body = DumpJSON(ToJson(OverlayEvent{type, proxyID, Now(), std::move(data)}));
  } catch (const nlohmann::json::exception& e) {
    Error err(e.what());
    Logf("[OverlayNotifier] failed to marshal event: {}", err);
    return Fail(err);
  }
  Logf("[OverlayNotifier] sending event type={} to socket={}", type, *path);
  auto status = postJSON(*path, "/event", std::move(body), requestTimeout_);
  if (!status) {
    Logf("[OverlayNotifier] failed to send event to overlay: {}", status.error());
    return Fail(status.error());
  }
  Logf("[OverlayNotifier] event sent successfully, status={}", *status);
  return *status;
}

}  // namespace zelk::proxy
