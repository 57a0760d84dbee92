// The control server's routes and messages: the HTTP handlers and the
// WebSocket messages of clients, acting on what overlay_requests.h reads
// from their bodies. Everything typed or written goes through the typist.
#include "cmd/zelk/overlay_requests.h"
#include "cmd/zelk/overlay_server_impl.h"
#include "internal/base/log.h"
#include "internal/proxy/plain_text.h"

namespace zelk::cli {

namespace overlay {
namespace {

Response textReply(const Request& req, http::status status, std::string_view text) {
  return proxy::PlainTextResponse(status, req.version(), text);
}

// Sets no length: session calls prepare_payload on each routed response, after the body is final.
Response jsonReply(const Request& req, const std::string& json) {
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = json + "\n";
  return res;
}

const std::string kOK = R"({"status":"ok"})";
// A text that the typing queue has no room for: the sender may try again
// once the tool has caught up (or the user cancelled the typing).
const std::string kQueueFull = R"({"status":"error","error":"typing queue is full"})";

Response queueFullReply(const Request& req) {
  Response res = jsonReply(req, kQueueFull);
  res.result(http::status::service_unavailable);
  return res;
}

// Empty means go on. The POST handlers call it first, so a wrong method gets 405 before its body
// is parsed.
std::optional<Response> notPost(const Request& req) {
  if (req.method() == http::verb::post) return std::nullopt;
  return textReply(req, http::status::method_not_allowed, "Method not allowed");
}

}  // namespace
}  // namespace overlay

using namespace overlay;

// Picks the handler by path alone: "/type?x=1" is cut to "/type", and without a '?' substr keeps
// the whole target. "/ws" does not get here, as session takes it out first. The request is held by
// reference across suspensions, which works because session keeps it alive until the response is
// written.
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
  return jsonReply(req, DumpJSON(body));
}


asio::awaitable<Response> Overlay::Impl::handleType(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto msg = ReadTypeBody(req.body());
  if (!msg) co_return textReply(req, http::status::bad_request, msg.error().Message());
  // False means the typist refused the text, which becomes a 503 with the queue-full body.
  if (!co_await typeText(msg->Text, msg->Enter, msg->Instant)) co_return queueFullReply(req);
  co_return jsonReply(req, kOK);
}

asio::awaitable<Response> Overlay::Impl::handleKey(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto bytes = ReadKeyBody(req.body());
  if (!bytes) co_return textReply(req, http::status::bad_request, bytes.error().Message());
  // A key without bytes is still answered with ok; nothing reaches the typist.
  if (!bytes->empty()) co_await write(std::move(*bytes));
  co_return jsonReply(req, kOK);
}

Response Overlay::Impl::handleToast(const Request& req) {
  if (auto r = notPost(req)) return *r;
  auto frame = ReadToastBody(req.body());
  if (!frame) return textReply(req, http::status::bad_request, frame.error().Message());
  // Runs on the event loop, which owns the client list. The ok does not mean delivery: a client
  // with a full queue misses the frame.
  broadcastFrame(*frame);
  return jsonReply(req, kOK);
}

asio::awaitable<Response> Overlay::Impl::handleEvent(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto event = ReadEventBody(req.body());
  if (!event) co_return textReply(req, http::status::bad_request, event.error().Message());
  // A sketch or panel message with unreadable data also counts as handled here: it is logged and
  // answered with ok, and only a full queue gives 503.
  if (!co_await processProxyEvent(*event)) co_return queueFullReply(req);
  co_return jsonReply(req, kOK);
}

// Awaited by the client's read loop before its next read, so one client's messages are acted on in
// the order they came.
asio::awaitable<void> Overlay::Impl::handleClientText(const std::string& text) {
  ClientAction action = ReadClientMessage(text);
  if (!action.Log.empty()) Logf("{}", action.Log);
  if (action.Type) {
    (void)co_await typeText(action.Type->Text, action.Type->Enter, action.Type->Instant);  // a refusal is logged
  } else if (!action.Write.empty()) {
    co_await write(std::move(action.Write));
  }
}

asio::awaitable<bool> Overlay::Impl::processProxyEvent(const ProxyEvent& event) {
  auto action = ReadEvent(event);
  if (!action) {
    Logf("{}", action.error());
    co_return true;
  }
  // Queued before the broadcast, so a refused event has not been shown to clients and a retry does
  // not show it twice. An event without text skips the queue and is only broadcast.
  if (action->Text && !typist->Queue(std::move(*action->Text), true, true)) co_return false;
  broadcastFrame(action->Frame);
  co_return true;
}

// Takes the text by value, so the coroutine owns it while suspended, whatever happens to the
// caller's message.
asio::awaitable<bool> Overlay::Impl::typeText(std::string text, bool enter, bool instant) {
  co_return co_await typist->Type(std::move(text), enter, instant);
}

// Completes when the typist's Send does, so handleKey answers only after that.
asio::awaitable<void> Overlay::Impl::write(std::string bytes) { co_await typist->Send(std::move(bytes)); }

}  // namespace zelk::cli
