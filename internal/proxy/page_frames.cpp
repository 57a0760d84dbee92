// Page frames read leniently: a missing key or a value of the wrong type
// reads as zero or empty, a number is truncated to an integer where one is
// wanted, and a list item of the wrong type is skipped. Pages send what they
// send; a bad field costs that field only. The page records are read through
// their field tables (traffic_log.h), the ones the traffic log writes them
// with: strings, integers, numbers and booleans by the readers below, nested
// records and the ones held by pointer only from objects, lists of strings
// or records item by item, string maps entry by entry, a dictionary only
// when it is an object.
#include "internal/proxy/page_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/record.h"

namespace zelk::proxy {

using json = nlohmann::json;

std::string FrameString(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

// The member named key, or null when obj is not an object or lacks it.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

int64_t int64Of(const json& v) {
  if (!v.is_number()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  double d = std::trunc(v.get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

int intOf(const json& v) {
  int64_t n = int64Of(v);
  if (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(n);
}

}  // namespace

int64_t FrameInt64(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? int64Of(*v) : 0;
}

int FrameInt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? intOf(*v) : 0;
}

std::chrono::nanoseconds FrameMillis(const json& obj, const char* key) {
  constexpr int64_t kNanosPerMilli = 1000000;
  int64_t ms = FrameInt64(obj, key);
  if (ms > INT64_MAX / kNanosPerMilli || ms < INT64_MIN / kNanosPerMilli) return {};
  return std::chrono::nanoseconds(ms * kNanosPerMilli);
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

namespace {

// The field-type traits of the record tables.
using record_detail::IsMap;
using record_detail::IsSharedPtr;
using record_detail::IsVector;
using record_detail::Nullable;

// Keys of the record's table that a page does not send: an attachment's data
// is set by the proxy's side.
template <typename R>
bool unreadKey(std::string_view key) {
  if constexpr (std::is_same_v<R, PanelAttachment>) return key == "data";
  else return false;
}

template <RecordType R>
R readRecord(const json& frame);

// One value of a page frame read into a field, by the rules above.
template <typename T>
void readValue(const json& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v.is_boolean() && v.get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    out = intOf(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = int64Of(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = v.is_number() ? v.get<double>() : 0;
  } else if constexpr (std::is_same_v<T, json>) {
    if (v.is_object()) out = v;
  } else if constexpr (IsSharedPtr<T>::value) {
    using Inner = typename Nullable<T>::Inner;
    if (v.is_object()) out = std::make_shared<Inner>(readRecord<Inner>(v));
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_same_v<typename T::mapped_type, std::string>, "page frames carry maps of strings only");
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return;
    using Item = typename T::value_type;
    for (const auto& item : v) {
      if constexpr (std::is_same_v<Item, std::string>) {
        if (item.is_string()) out.push_back(item.get<std::string>());
      } else {
        if (item.is_object()) out.push_back(readRecord<Item>(item));
      }
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    // Times are the proxy's: the moment the frame came.
  } else {
    static_assert(RecordType<T>, "no page-frame reading for this field type");
    if (v.is_object()) out = readRecord<T>(v);
  }
}

// The record from a page frame through its field table; a frame that is not
// an object gives the zero record.
template <RecordType R>
R readRecord(const json& frame) {
  R out{};
  if (!frame.is_object()) return out;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (unreadKey<R>(field.key)) return;
              auto it = frame.find(field.key);
              if (it != frame.end()) readValue(*it, out.*(field.member));
            }(),
            ...);
      },
      R::kFields);
  return out;
}

// The inner "data" objects of the capture frames, under the page's keys.
struct ScreenshotCaptureData {
  std::string Summary{};
  CaptureArea Area{};

  static constexpr auto kFields =
      std::make_tuple(Field("summary", &ScreenshotCaptureData::Summary), Field("area", &ScreenshotCaptureData::Area));
};

struct ElementCaptureData {
  std::string Summary{};
  std::string Selector{};
  std::string Tag{};
  std::string ID{};
  std::string Text{};
  std::string Classes{};
  CaptureRect Rect{};

  static constexpr auto kFields = std::make_tuple(
      Field("summary", &ElementCaptureData::Summary), Field("selector", &ElementCaptureData::Selector),
      Field("tag", &ElementCaptureData::Tag), Field("id", &ElementCaptureData::ID),
      Field("text", &ElementCaptureData::Text), Field("classes", &ElementCaptureData::Classes),
      Field("rect", &ElementCaptureData::Rect));
};

struct SketchCaptureData {
  int ElementCount = 0;
  std::string Image{};
  json Sketch{};

  static constexpr auto kFields =
      std::make_tuple(Field("elementCount", &SketchCaptureData::ElementCount),
                      Field("image", &SketchCaptureData::Image), Field("sketch", &SketchCaptureData::Sketch));
};

// A capture frame: the page's id of the capture and its data.
template <typename D>
struct CaptureFrame {
  std::string ID{};
  D Data{};

  static constexpr auto kFields = std::make_tuple(Field("id", &CaptureFrame::ID), Field("data", &CaptureFrame::Data));
};

}  // namespace

InteractionEvent ParseInteractionEvent(const json& e) { return readRecord<InteractionEvent>(e); }

MutationEvent ParseMutationEvent(const json& e) { return readRecord<MutationEvent>(e); }

PanelMessage ParsePanelMessage(const json& data) {
  return readRecord<PanelMessage>(FrameObjectOrNull(data, "payload"));
}

FrontendError ParseFrontendError(const json& data) { return readRecord<FrontendError>(data); }

PerformanceMetric ParsePerformanceMetric(const json& data) {
  auto r = readRecord<PerformanceMetric>(data);
  r.Custom = data.is_object() ? data : json();
  return r;
}

ScreenshotFrame ParseScreenshotFrame(const json& data) { return readRecord<ScreenshotFrame>(data); }

ScreenshotCapture ParseScreenshotCapture(const json& data) {
  auto frame = readRecord<CaptureFrame<ScreenshotCaptureData>>(data);
  return ScreenshotCapture{.ID = frame.ID, .Summary = frame.Data.Summary, .Area = frame.Data.Area};
}

ElementCapture ParseElementCapture(const json& data) {
  auto frame = readRecord<CaptureFrame<ElementCaptureData>>(data);
  const auto& d = frame.Data;
  return ElementCapture{.ID = frame.ID,
                        .Summary = d.Summary,
                        .Selector = d.Selector,
                        .Tag = d.Tag,
                        .ElementID = d.ID,
                        .Classes = d.Classes,
                        .Text = d.Text,
                        .Rect = d.Rect};
}

SketchCapture ParseSketchCapture(const json& data) {
  auto frame = readRecord<CaptureFrame<SketchCaptureData>>(data);
  const auto& d = frame.Data;
  return SketchCapture{.ID = frame.ID,
                       .Summary = fmt::format("Sketch with {} elements", d.ElementCount),
                       .ElementCount = d.ElementCount,
                       .Sketch = d.Sketch,
                       .ImageData = d.Image};
}

}  // namespace zelk::proxy
