// Page frames read leniently: a missing key or a value of the wrong type
// reads as zero or empty, a number is truncated to an integer where one is
// wanted, and a list item of the wrong type is skipped. Pages send what they
// send; a bad field costs that field only.
#include "internal/proxy/page_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zelk::proxy {

using json = nlohmann::json;

namespace {

bool getBool(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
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

MutationNode parseMutationNode(const json& n) {
  return MutationNode{FrameString(n, "selector"), FrameString(n, "tag"), FrameString(n, "id"), FrameString(n, "html")};
}

}  // namespace

std::string FrameString(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t FrameInt64(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

int FrameInt(const json& obj, const char* key) {
  int64_t v = FrameInt64(obj, key);
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(v);
}

double FrameFloat(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

const json* FrameObject(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

json FrameObjectOrNull(const json& obj, const char* key) {
  const json* o = FrameObject(obj, key);
  return o ? *o : json();
}

std::vector<const json*> FrameObjects(const json& obj, const char* key) {
  std::vector<const json*> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

InteractionEvent ParseInteractionEvent(const json& e) {
  InteractionEvent ev;
  ev.EventType = FrameString(e, "event_type");
  if (const json* t = FrameObject(e, "target")) {
    ev.Target.Selector = FrameString(*t, "selector");
    ev.Target.Tag = FrameString(*t, "tag");
    ev.Target.ID = FrameString(*t, "id");
    ev.Target.Text = FrameString(*t, "text");
    ev.Target.Classes = getStrings(*t, "classes");
    if (const json* attrs = FrameObject(*t, "attributes")) {
      for (const auto& [k, v] : attrs->items()) {
        if (v.is_string()) ev.Target.Attributes[k] = v.get<std::string>();
      }
    }
  }
  if (const json* p = FrameObject(e, "position")) {
    ev.Position = std::make_shared<InteractionPosition>(InteractionPosition{
        FrameInt(*p, "client_x"), FrameInt(*p, "client_y"), FrameInt(*p, "page_x"), FrameInt(*p, "page_y")});
  }
  if (const json* k = FrameObject(e, "key")) {
    ev.Key = std::make_shared<KeyboardInfo>(KeyboardInfo{FrameString(*k, "key"), FrameString(*k, "code"),
                                                         getBool(*k, "ctrl"), getBool(*k, "alt"),
                                                         getBool(*k, "shift"), getBool(*k, "meta")});
  }
  ev.Value = FrameString(e, "value");
  ev.Data = FrameObjectOrNull(e, "data");
  return ev;
}

MutationEvent ParseMutationEvent(const json& e) {
  MutationEvent ev;
  ev.MutationType = FrameString(e, "mutation_type");
  if (const json* t = FrameObject(e, "target")) {
    ev.Target = MutationTarget{FrameString(*t, "selector"), FrameString(*t, "tag"), FrameString(*t, "id")};
  }
  for (const json* n : FrameObjects(e, "added")) ev.Added.push_back(parseMutationNode(*n));
  for (const json* n : FrameObjects(e, "removed")) ev.Removed.push_back(parseMutationNode(*n));
  if (const json* a = FrameObject(e, "attribute")) {
    ev.Attribute = std::make_shared<AttributeChange>(
        AttributeChange{FrameString(*a, "name"), FrameString(*a, "old_value"), FrameString(*a, "new_value")});
  }
  return ev;
}

PanelMessage ParsePanelMessage(const json& data) {
  PanelMessage msg;
  const json* payload = FrameObject(data, "payload");
  if (!payload) return msg;
  msg.Message = FrameString(*payload, "message");
  for (const json* a : FrameObjects(*payload, "attachments")) {
    PanelAttachment att;
    att.Type = FrameString(*a, "type");
    att.Selector = FrameString(*a, "selector");
    att.Tag = FrameString(*a, "tag");
    att.ID = FrameString(*a, "id");
    att.Classes = FrameString(*a, "classes");
    att.Text = FrameString(*a, "text");
    if (const json* area = FrameObject(*a, "area")) {
      att.Area = std::make_shared<ScreenshotArea>(ScreenshotArea{FrameInt(*area, "x"), FrameInt(*area, "y"),
                                                                 FrameInt(*area, "width"),
                                                                 FrameInt(*area, "height"),
                                                                 FrameString(*area, "data")});
    }
    msg.Attachments.push_back(std::move(att));
  }
  return msg;
}

}  // namespace zelk::proxy
