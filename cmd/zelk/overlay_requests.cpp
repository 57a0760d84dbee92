/*
 * Turns the JSON of HTTP bodies and WebSocket messages into plain results for the routes to act
 * on, keeping no state between calls. Text from outside goes through decodeBody, which parses it
 * once; a payload nested in it stays JSON until its type is known and then goes through
 * decodeValue. A failed read comes back as an error, or as a log line for a WebSocket client.
 */
#include "cmd/zelk/overlay_requests.h"

#include <sstream>

#include <fmt/format.h>

#include "cmd/zelk/overlay_keys.h"
#include "internal/base/json.h"
#include "internal/base/json_reader.h"
#include "internal/base/utf8.h"

namespace zelk::cli::overlay {
namespace {

// Reads the first JSON document of the text into the record, as a streaming
// decoder would.
template <RecordType R>
Result<R> decodeBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error("EOF"));
  // Bad bytes are replaced before the parse, since the JSON parser throws on invalid UTF-8.
  std::string text = ValidUTF8(body);
  // Checked ahead of the parse, so too deep a text is refused before a tree is built from it.
  if (auto depth = CheckJSONDepth(text); !depth) return Fail(depth.error());
  ojson j;
  try {
    // Stream extraction stops after the first document: {"text":"a"} x reads as {"text":"a"},
    // where json::parse would throw on the x.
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
  // A default-constructed ojson is null, so a Data or Payload that was not set is refused here.
  if (value.is_null()) return Fail(Error("unexpected end of JSON input"));
  return FromJson<R>(value);
}

std::string sketchText(const SketchEventData& sketch) {
  if (sketch.Description.empty()) {
    return fmt::format("[Sketch saved: {} with {} elements]", sketch.FilePath, sketch.ElementCount);
  }
  return fmt::format("{}\n\n[Sketch: {} with {} elements]", sketch.Description, sketch.FilePath, sketch.ElementCount);
}

std::string panelText(const PanelMessageData& panel, const std::string& proxyID) {
  std::string text = panel.Message;
  if (!panel.Attachments.empty()) {
    text += "\n\n[Attachments]\n";
    // Raised only in the branch that runs, so the three forms share one numbering: a first
    // "button" with selector "#go" and text "Go" gives "1. button: #go (Go)".
    int n = 0;
    for (const auto& a : panel.Attachments) {
      // An element by its selector and text; a screen area or a sketch,
      // which have no selector, by the page's summary of it.
      if (!a.Selector.empty()) text += fmt::format("{}. {}: {} ({})\n", ++n, a.Type, a.Selector, a.Text);
      else if (!a.Text.empty()) text += fmt::format("{}. {}: {}\n", ++n, a.Type, a.Text);
      else text += fmt::format("{}. {}\n", ++n, a.Type);
    }
  }
  if (panel.RequestNotification) text += NotificationNote(proxyID);
  return text;
}

}  // namespace

std::string NotificationNote(const std::string& proxyID) {
  // Doubled braces are fmt escapes and come out single; only the last {} takes the id.
  return fmt::format(
      "\n\n[Note: When complete, please send a toast notification using: proxy {{action: \"toast\", id: \"{}\", "
      "toast_message: \"Done!\", toast_type: \"success\"}}]",
      proxyID);
}

Result<TypeMessage> ReadTypeBody(std::string_view body) { return decodeBody<TypeMessage>(body); }

Result<std::string> ReadKeyBody(std::string_view body) {
  auto key = decodeBody<KeyMessage>(body);
  if (!key) return Fail(key.error());
  return KeyBytes(*key);
}

Result<std::string> ReadToastBody(std::string_view body) {
  auto toast = decodeBody<ToastMessage>(body);
  if (!toast) return Fail(toast.error());
  // Set before dumping, so clients get it: {"title":"Hi"} goes out with payload type "info" inside
  // a frame whose own type stays "toast".
  if (toast->Type.empty()) toast->Type = "info";
  return DumpJSON(ojson{{"type", "toast"}, {"payload", ToJson(*toast)}});
}

Result<ProxyEvent> ReadEventBody(std::string_view body) { return decodeBody<ProxyEvent>(body); }

std::string KeyBytes(const KeyMessage& key) {
  return key.Sequence.empty() ? BuildKeySequence(key.Key, key.Ctrl, key.Alt, key.Shift) : key.Sequence;
}

// Other event types leave Text unset and yield the frame alone, even when their data is null.
Result<EventAction> ReadEvent(const ProxyEvent& event) {
  EventAction action;
  if (event.Type == "sketch") {
    auto sketch = decodeValue<SketchEventData>(event.Data);
    if (!sketch) return Fail(Error(fmt::format("Failed to parse sketch: {}", sketch.error())));
    action.Text = sketchText(*sketch);
  } else if (event.Type == "panel_message") {
    auto panel = decodeValue<PanelMessageData>(event.Data);
    if (!panel) return Fail(Error(fmt::format("Failed to parse panel_message: {}", panel.error())));
    action.Text = panelText(*panel, event.ProxyID);
  }
  action.Frame = DumpJSON(ojson{{"type", "proxy_event"}, {"payload", ToJson(event)}});
  return action;
}

// Sets at most one of Type, Write and Log. All three stay empty for a key that maps to no bytes,
// such as "F5", which is then dropped silently.
ClientAction ReadClientMessage(std::string_view text) {
  ClientAction action;
  auto msg = decodeBody<OverlayMessage>(text);
  if (!msg) {
    action.Log = fmt::format("Invalid message: {}", msg.error());
  } else if (msg->Type == "key") {
    auto key = decodeValue<KeyMessage>(msg->Payload);
    if (key) action.Write = KeyBytes(*key);
    else action.Log = fmt::format("Invalid key message: {}", key.error());
  } else if (msg->Type == "type") {
    auto typed = decodeValue<TypeMessage>(msg->Payload);
    if (typed) action.Type = std::move(*typed);
    else action.Log = fmt::format("Invalid type message: {}", typed.error());
  } else if (msg->Type == "clear") {
    // The same byte as Ctrl+C through BuildKeySequence.
    action.Write = "\x03";
  } else if (msg->Type == "escape") {
    action.Write = "\x1b";
  } else {
    action.Log = fmt::format("Unknown message type: {}", msg->Type);
  }
  return action;
}

}  // namespace zelk::cli::overlay
