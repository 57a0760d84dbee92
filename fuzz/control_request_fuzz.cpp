// Fuzz target for the control server's request bodies and WebSocket client
// messages: the first byte picks the reader (/type, /key, /toast, /event, a
// client message), the rest is the body.
//
// A body is either refused with an error message or read into what the
// server does. What it types is valid UTF-8 (the typist then strips its
// controls); what a key writes is valid UTF-8; every frame broadcast is one
// JSON document of the right type, its payload the record read, keys in
// record order; an accepted record written back reads back the same; a
// client message does exactly one thing or logs why it does nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/zelk/overlay_requests.h"
#include "fuzz/fuzz_support.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace zelk::fuzz {
namespace {

using namespace cli::overlay;

void checkRefusal(const Error& err) { Check(!err.Message().empty(), "body refused without a message"); }

// The frame parses as {"type": type, "payload": ...} and its payload is
// returned.
ojson frameOf(const std::string& frame, std::string_view type) {
  Check(IsValidUTF8(frame), "frame is not UTF-8", frame);
  ojson j;
  try {
    j = ojson::parse(frame);
  } catch (const nlohmann::json::exception&) {
    Violated("frame is not JSON", frame);
  }
  Check(j.is_object() && j.size() == 2 && j.begin().key() == "type" && j["type"] == type && j.contains("payload"),
        "frame is not a message of its type", frame);
  return j["payload"];
}

template <typename R>
void checkRoundTrip(const R& record, Result<R> (*read)(std::string_view)) {
  std::string written = DumpJSON(ToJson(record));
  auto again = read(written);
  if (!again) Violated("a record written back does not read: " + again.error().Message(), written);
  Check(DumpJSON(ToJson(*again)) == written, "a record written back reads as another", written);
}

void checkType(std::string_view body) {
  auto msg = ReadTypeBody(body);
  if (!msg) return checkRefusal(msg.error());
  Check(IsValidUTF8(msg->Text), "text to type is not UTF-8", msg->Text);
  checkRoundTrip<TypeMessage>(*msg, ReadTypeBody);
}

void checkKey(std::string_view body) {
  auto bytes = ReadKeyBody(body);
  if (!bytes) return checkRefusal(bytes.error());
  Check(IsValidUTF8(*bytes), "key bytes are not UTF-8", *bytes);
}

void checkToast(std::string_view body) {
  auto frame = ReadToastBody(body);
  if (!frame) return checkRefusal(frame.error());
  ojson payload = frameOf(*frame, "toast");
  static constexpr std::string_view kKeys[] = {"type", "title", "message", "duration"};
  Check(payload.is_object() && payload.size() == 4, "toast payload is not a toast", *frame);
  size_t i = 0;
  for (auto it = payload.begin(); it != payload.end(); ++it, ++i) {
    Check(it.key() == kKeys[i], "toast keys out of order", *frame);
  }
  Check(payload["type"].is_string() && !payload["type"].get<std::string>().empty(), "toast without a type", *frame);
}

void checkEvent(std::string_view body) {
  auto event = ReadEventBody(body);
  if (!event) return checkRefusal(event.error());
  checkRoundTrip<ProxyEvent>(*event, ReadEventBody);
  auto action = ReadEvent(*event);
  const bool typed = event->Type == "sketch" || event->Type == "panel_message";
  if (!action) {
    Check(typed, "an event that is only broadcast was refused", action.error().Message());
    Check(action.error().Message().starts_with("Failed to parse " + event->Type + ": "),
          "event data refused without its log line", action.error().Message());
    return;
  }
  Check(action->Text.has_value() == typed, "an event typed or not against its type", event->Type);
  if (action->Text) Check(IsValidUTF8(*action->Text), "event text is not UTF-8", *action->Text);
  ojson payload = frameOf(action->Frame, "proxy_event");
  Check(DumpJSON(payload) == DumpJSON(ToJson(*event)), "proxy_event payload is not the event", action->Frame);
}

void checkClientMessage(std::string_view text) {
  ClientAction action = ReadClientMessage(text);
  const int things = (action.Type ? 1 : 0) + (action.Write.empty() ? 0 : 1) + (action.Log.empty() ? 0 : 1);
  Check(things <= 1, "a client message does more than one thing", text);
  if (!action.Log.empty()) {
    const bool known = action.Log.starts_with("Invalid message: ") || action.Log.starts_with("Invalid key message: ") ||
                       action.Log.starts_with("Invalid type message: ") ||
                       action.Log.starts_with("Unknown message type: ");
    Check(known, "unexpected log line for a client message", action.Log);
  }
  if (action.Type) Check(IsValidUTF8(action.Type->Text), "text to type is not UTF-8", action.Type->Text);
  Check(IsValidUTF8(action.Write), "bytes to write are not UTF-8", action.Write);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  // Bodies past a few kilobytes only make the run slower.
  if (size == 0 || size > 4096) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      checkType(body);
      break;
    case 1:
      checkKey(body);
      break;
    case 2:
      checkToast(body);
      break;
    case 3:
      checkEvent(body);
      break;
    default:
      checkClientMessage(body);
  }
  return 0;
}
