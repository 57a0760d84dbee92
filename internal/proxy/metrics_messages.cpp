// The messages that the injected page scripts send on the metrics channel:
// each frame's envelope (type, data, url, session_id) is checked, and its
// data goes to the traffic log, the page sessions, a waiting execution, the
// overlay, or an image file.
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/proxy/page_frames.h"
#include "internal/proxy/pending_execs.h"
#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

using json = nlohmann::json;

void ProxyServer::Impl::handleMetricsMessage(const std::string& text, PageLink* page) {
  json env = ParseJSONLenient(text);
  if (!env.is_object()) return;
  auto keyIs = [&](const char* key, auto check) {
    auto it = env.find(key);
    return it == env.end() || it->is_null() || check(*it);
  };
  if (!keyIs("type", [](const json& v) { return v.is_string(); }) ||
      !keyIs("data", [](const json& v) { return v.is_object(); }) ||
      !keyIs("url", [](const json& v) { return v.is_string(); }) ||
      !keyIs("session_id", [](const json& v) { return v.is_string(); })) {
    return;  // not an envelope
  }
  std::string type = FrameString(env, "type");
  std::string url = FrameString(env, "url");
  std::string sessionID = FrameString(env, "session_id");
  const json data = FrameObjectOrNull(env, "data");
  std::string id = fmt::format("metric-{}", ++requestSeq);
  Time now = std::chrono::system_clock::now();
  // A sketch without an image, or whose image is refused, is logged
  // without a path.
  auto saveSketch = [&](const std::string& image) -> std::string {
    if (image.empty()) return "";
    auto path = saveScreenshot("sketch", image);
    if (path) return *path;
    Logf("[Proxy {}] sketch image not saved: {}", config.ID, path.error().Message());
    return "";
  };

  if (type == "error") {
    FrontendError r = ParseFrontendError(data);
    r.ID = id;
    r.Timestamp = now;
    r.URL = url;
    logger->LogError(r);
    pageTracker->TrackError(r, sessionID);
  } else if (type == "performance") {
    PerformanceMetric r = ParsePerformanceMetric(data);
    r.ID = id;
    r.Timestamp = now;
    r.URL = url;
    logger->LogPerformance(r);
    pageTracker->TrackPerformance(r, sessionID);
  } else if (type == "custom_log") {
    logger->LogCustom(CustomLog{id, now, FrameString(data, "level"), FrameString(data, "message"), data, url});
  } else if (type == "screenshot") {
    ScreenshotFrame shot = ParseScreenshotFrame(data);
    // The page's name is a label in the record; the file is named by us.
    std::string name = CaptureLabel(shot.Name);
    if (name.empty()) {
      name = fmt::format("screenshot-{}",
                         std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    auto path = saveScreenshot("screenshot", shot.Data);
    if (!path) {
      Logf("[Proxy {}] screenshot not saved: {}", config.ID, path.error().Message());
      return;
    }
    logger->LogScreenshot(proxy::Screenshot{id, now, name, *path, url, shot.Width, shot.Height, shot.Format,
                                            shot.Selector.empty() ? "body" : shot.Selector});
  } else if (type == "execution") {
    std::string execID = FrameString(data, "exec_id");
    ExecutionResult r{id, now, execID, FrameString(data, "result"), FrameString(data, "error"),
                      FrameMillis(data, "duration"), url, data};
    logger->LogExecution(r);
    std::shared_ptr<ExecQueue> queue;
    {
      std::lock_guard lock(pendingExecs->mu);
      auto it = pendingExecs->entries.find(execID);
      if (it != pendingExecs->entries.end()) {
        queue = it->second.queue.lock();
        pendingExecs->entries.erase(it);
      }
    }
    if (queue) {
      queue->Put(std::move(r));
      queue->Close();
    }
  } else if (type == "interactions") {
    for (const json* e : FrameObjects(data, "events")) {
      auto ev = ParseInteractionEvent(*e);
      ev.ID = id;
      ev.Timestamp = now;
      ev.URL = url;
      logger->LogInteraction(ev);
      pageTracker->TrackInteraction(sessionID, ev);
    }
  } else if (type == "mutations") {
    for (const json* e : FrameObjects(data, "events")) {
      auto ev = ParseMutationEvent(*e);
      ev.ID = id;
      ev.Timestamp = now;
      ev.URL = url;
      logger->LogMutation(ev);
      pageTracker->TrackMutation(sessionID, ev);
    }
  } else if (type == "panel_message") {
    auto msg = ParsePanelMessage(data);
    msg.ID = id;
    msg.Timestamp = now;
    msg.URL = url;
    handlePanelMessage(std::move(msg), FrameString(data, "id"), page);
  } else if (type == "sketch") {
    // Sketch images are kept on disk only: the records (and so the log, the
    // tools' answers and the overlay's event) carry the file's path.
    SketchEntry s;
    s.ID = id;
    s.Timestamp = now;
    s.URL = url;
    s.Description = FrameString(data, "description");
    s.ElementCount = FrameInt(data, "element_count");
    s.Sketch = FrameObjectOrNull(data, "sketch");
    s.FilePath = saveSketch(FrameString(data, "image"));
    logger->LogSketch(s);
    if (notifier->IsEnabled()) (void)notifier->NotifySketch(config.ID, s);
  } else if (type == "screenshot_capture") {
    ScreenshotCapture c = ParseScreenshotCapture(data);
    c.ID = CaptureLabel(c.ID);
    c.Timestamp = now;
    c.URL = url;
    logger->LogScreenshotCapture(c);
  } else if (type == "element_capture") {
    ElementCapture c = ParseElementCapture(data);
    c.ID = CaptureLabel(c.ID);
    c.Timestamp = now;
    c.URL = url;
    logger->LogElementCapture(c);
  } else if (type == "sketch_capture") {
    SketchCapture c = ParseSketchCapture(data);
    c.ID = CaptureLabel(c.ID);
    c.Timestamp = now;
    c.URL = url;
    c.FilePath = saveSketch(std::exchange(c.ImageData, {}));
    logger->LogSketchCapture(c);
  }
  // Other types (voice among them) are not handled here; the counter has
  // still moved on.
}

// The image goes to the proxy's capture files (capture_store.h): named by
// the proxy, within its budget, readable by our own user only.
Result<std::string> ProxyServer::Impl::saveScreenshot(std::string_view kind, const std::string& dataURL) {
  if (!dataURL.starts_with("data:")) return Fail("invalid data URL");
  auto comma = dataURL.find(',');
  if (comma == std::string::npos) return Fail("invalid data URL format");
  auto bytes = Base64Decode(std::string_view(dataURL).substr(comma + 1));
  if (!bytes) return Fail(Wrap("failed to decode base64: %w", bytes.error()));
  return captures->Save(kind, *bytes);
}

}  // namespace zelk::proxy
