// The control server's routes and messages: the JSON records of its bodies,
// the HTTP handlers, the WebSocket messages of clients, and the texts that
// page events are typed as. Everything typed or written goes through the
// typist.
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "cmd/zelk/overlay_keys.h"
#include "cmd/zelk/overlay_server_impl.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/base/utf8.h"
#include "internal/proxy/plain_text.h"

namespace zelk::cli {

namespace overlay {

// The request, typed after a panel message whose Notify box was ticked, to
// toast the page through the proxy that sent it.
std::string notificationNote(const std::string& proxyID) {
  return fmt::format(
      "\n\n[Note: When complete, please send a toast notification using: proxy {{action: \"toast\", id: \"{}\", "
      "toast_message: \"Done!\", toast_type: \"success\"}}]",
      proxyID);
}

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

// ---- JSON ------------------------------------------------------------------

namespace {

// Reads the first JSON document of the text into the record, as a streaming
// decoder would; its error message is what a 400 answer carries.
template <RecordType R>
Result<R> decodeBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error("EOF"));
  std::string text = ValidUTF8(body);
  if (auto depth = CheckJSONDepth(text); !depth) return Fail(depth.error());
  ojson j;
  try {
    std::istringstream in(std::move(text));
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

Response textReply(const Request& req, http::status status, std::string_view text) {
  return proxy::PlainTextResponse(status, req.version(), text);
}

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

std::optional<Response> notPost(const Request& req) {
  if (req.method() == http::verb::post) return std::nullopt;
  return textReply(req, http::status::method_not_allowed, "Method not allowed");
}

}  // namespace
}  // namespace overlay

using namespace overlay;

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
  auto msg = decodeBody<TypeMessage>(req.body());
  if (!msg) co_return textReply(req, http::status::bad_request, msg.error().Message());
  if (!co_await typeText(msg->Text, msg->Enter, msg->Instant)) co_return queueFullReply(req);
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
  broadcastFrame(DumpJSON(ojson{{"type", "toast"}, {"payload", ToJson(*toast)}}));
  return jsonReply(req, kOK);
}

asio::awaitable<Response> Overlay::Impl::handleEvent(const Request& req) {
  if (auto r = notPost(req)) co_return *r;
  auto event = decodeBody<ProxyEvent>(req.body());
  if (!event) co_return textReply(req, http::status::bad_request, event.error().Message());
  if (!co_await processProxyEvent(*event)) co_return queueFullReply(req);
  co_return jsonReply(req, kOK);
}

asio::awaitable<void> Overlay::Impl::handleClientText(const std::string& text) {
  auto msg = decodeBody<OverlayMessage>(text);
  if (!msg) {
    Logf("Invalid message: {}", msg.error());
    co_return;
  }
  co_await handleMessage(msg->Type, msg->Payload);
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
    (void)co_await typeText(msg->Text, msg->Enter, msg->Instant);  // a refusal is logged
  } else if (type == "clear") {
    co_await write("\x03");
  } else if (type == "escape") {
    co_await write("\x1b");
  } else {
    Logf("Unknown message type: {}", type);
  }
}

asio::awaitable<bool> Overlay::Impl::processProxyEvent(const ProxyEvent& event) {
  if (event.Type == "sketch") {
    auto sketch = decodeValue<SketchEventData>(event.Data);
    if (!sketch) {
      Logf("Failed to parse sketch: {}", sketch.error());
      co_return true;
    }
    std::string text =
        sketch->Description.empty()
            ? fmt::format("[Sketch saved: {} with {} elements]", sketch->FilePath, sketch->ElementCount)
            : fmt::format("{}\n\n[Sketch: {} with {} elements]", sketch->Description, sketch->FilePath,
                          sketch->ElementCount);
    if (!typist->Queue(std::move(text), true, true)) co_return false;
  } else if (event.Type == "panel_message") {
    auto panel = decodeValue<PanelMessageData>(event.Data);
    if (!panel) {
      Logf("Failed to parse panel_message: {}", panel.error());
      co_return true;
    }
    std::string text = panel->Message;
    if (!panel->Attachments.empty()) {
      text += "\n\n[Attachments]\n";
      int n = 0;
      for (const auto& a : panel->Attachments) {
        // An element by its selector and text; a screen area or a sketch,
        // which have no selector, by the page's summary of it.
        if (!a.Selector.empty()) text += fmt::format("{}. {}: {} ({})\n", ++n, a.Type, a.Selector, a.Text);
        else if (!a.Text.empty()) text += fmt::format("{}. {}: {}\n", ++n, a.Type, a.Text);
        else text += fmt::format("{}. {}\n", ++n, a.Type);
      }
    }
    if (panel->RequestNotification) text += notificationNote(event.ProxyID);
    if (!typist->Queue(std::move(text), true, true)) co_return false;
  }
  broadcastFrame(DumpJSON(ojson{{"type", "proxy_event"}, {"payload", ToJson(event)}}));
  co_return true;
}

asio::awaitable<bool> Overlay::Impl::typeText(std::string text, bool enter, bool instant) {
  co_return co_await typist->Type(std::move(text), enter, instant);
}

asio::awaitable<void> Overlay::Impl::sendKey(const std::string& key, bool ctrl, bool alt, bool shift,
                                             const std::string& sequence) {
  std::string bytes = sequence.empty() ? BuildKeySequence(key, ctrl, alt, shift) : sequence;
  if (!bytes.empty()) co_await write(std::move(bytes));
}

asio::awaitable<void> Overlay::Impl::write(std::string bytes) { co_await typist->Send(std::move(bytes)); }

}  // namespace zelk::cli
