// The lenient readers of the frames that the injected page scripts send on
// the metrics channel, and the page records read with them. A missing key,
// a value of the wrong type or a frame that is not an object reads as zero,
// empty or absent; integers are read from any number, truncated (out of the
// field's range: zero); items of the wrong type in a list are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/record.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::proxy {

std::string FrameString(const nlohmann::json& obj, const char* key);
int64_t FrameInt64(const nlohmann::json& obj, const char* key);
int FrameInt(const nlohmann::json& obj, const char* key);
double FrameFloat(const nlohmann::json& obj, const char* key);
// A duration the page gives in whole milliseconds (any number, truncated);
// one too long for nanoseconds in 64 bits reads as zero, like any integer
// out of its field's range.
std::chrono::nanoseconds FrameMillis(const nlohmann::json& obj, const char* key);
// The member when it is an object, else null.
const nlohmann::json* FrameObject(const nlohmann::json& obj, const char* key);
// A copy of the member when it is an object, else JSON null.
nlohmann::json FrameObjectOrNull(const nlohmann::json& obj, const char* key);
// The object items of the member when it is a list.
std::vector<const nlohmann::json*> FrameObjects(const nlohmann::json& obj, const char* key);

// One item of an "interactions" or "mutations" frame's events, and a
// "panel_message" frame's data; the caller sets ID, Timestamp and URL.
InteractionEvent ParseInteractionEvent(const nlohmann::json& e);
MutationEvent ParseMutationEvent(const nlohmann::json& e);
PanelMessage ParsePanelMessage(const nlohmann::json& data);

// The data of an "error" and of a "performance" frame (whose Custom is the
// whole data); the caller sets ID, Timestamp and URL.
FrontendError ParseFrontendError(const nlohmann::json& data);
PerformanceMetric ParsePerformanceMetric(const nlohmann::json& data);

// The data of a "screenshot" frame: the image as a data URL and what the
// page says about it. The proxy saves the image and logs a Screenshot.
struct ScreenshotFrame {
  std::string Name{};
  std::string Data{};
  std::string Selector{};
  int Width = 0;
  int Height = 0;
  std::string Format{};

  static constexpr auto kFields = std::make_tuple(
      Field("name", &ScreenshotFrame::Name), Field("data", &ScreenshotFrame::Data),
      Field("selector", &ScreenshotFrame::Selector), Field("width", &ScreenshotFrame::Width),
      Field("height", &ScreenshotFrame::Height), Field("format", &ScreenshotFrame::Format));
};
ScreenshotFrame ParseScreenshotFrame(const nlohmann::json& data);

// The data of the capture frames: the page's id of the capture and the
// capture itself under "data". The caller sets Timestamp and URL; a sketch
// capture's Summary is set here, its FilePath by the caller once the image
// is saved.
ScreenshotCapture ParseScreenshotCapture(const nlohmann::json& data);
ElementCapture ParseElementCapture(const nlohmann::json& data);
SketchCapture ParseSketchCapture(const nlohmann::json& data);

}  // namespace zelk::proxy
