// What the control server reads from outside: the JSON bodies of its routes
// and the messages of its WebSocket clients, each read into what the server
// then does (text to type, bytes to write, a frame to broadcast) or refused
// with the error a 400 answer or a log line carries. Nothing here types,
// writes or sends: the routes (overlay_routes.cpp) do that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace zelk::cli::overlay {

using ojson = nlohmann::ordered_json;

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

// ---- Bodies ----------------------------------------------------------------

// Each reads the first JSON document of a body (invalid UTF-8 read as
// U+FFFD, nesting bounded) into its record; the error is what the 400
// answer carries.

// /type: the text as sent; the typist strips its control characters.
Result<TypeMessage> ReadTypeBody(std::string_view body);
// /key: the bytes the key sends (KeyBytes); empty when there is nothing to
// write.
Result<std::string> ReadKeyBody(std::string_view body);
// /toast: the frame to broadcast, its empty type made "info".
Result<std::string> ReadToastBody(std::string_view body);
// /event: the event as sent.
Result<ProxyEvent> ReadEventBody(std::string_view body);

// A non-empty sequence as given, else the key's bytes (BuildKeySequence).
std::string KeyBytes(const KeyMessage& key);

// What an event does: the text typed for it, with Enter, when it is one
// that is typed, and the proxy_event frame broadcast after that. Fails, with
// the line to log, when a sketch's or a panel message's data does not read:
// then nothing is typed or broadcast.
struct EventAction {
  std::optional<std::string> Text;
  std::string Frame;
};
Result<EventAction> ReadEvent(const ProxyEvent& event);

// What a WebSocket client's message does: a text to type, bytes to write
// (empty: none), or neither, with the line to log.
struct ClientAction {
  std::optional<TypeMessage> Type;
  std::string Write;
  std::string Log;
};
ClientAction ReadClientMessage(std::string_view text);

// The request typed after a panel message whose Notify box was ticked, to
// toast the page through the proxy that sent it.
std::string NotificationNote(const std::string& proxyID);

}  // namespace zelk::cli::overlay
