// The messages that the injected page scripts send on the metrics channel:
// each frame's envelope (type, data, url, session_id) is checked, and its
// data goes to the traffic log, the page sessions, a waiting execution, the
// overlay, or a screenshot file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/base64.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/proxy/page_frames.h"
#include "internal/proxy/pending_execs.h"
#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

using json = nlohmann::json;

namespace {

// "open /tmp/x.png: permission denied", from errno.
Error osError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoError(errno).Message()));
}

}  // namespace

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
    if (shot.Name.empty()) {
      shot.Name = fmt::format("screenshot-{}",
                              std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    }
    auto path = saveScreenshot(shot.Name, shot.Data);
    if (!path) {
      Logf("[Proxy {}] screenshot not saved: {}", config.ID, path.error().Message());
      return;
    }
    logger->LogScreenshot(proxy::Screenshot{id, now, shot.Name, *path, url, shot.Width, shot.Height, shot.Format,
                                            shot.Selector.empty() ? "body" : shot.Selector});
  } else if (type == "execution") {
    std::string execID = FrameString(data, "exec_id");
    ExecutionResult r{id, now, execID, FrameString(data, "result"), FrameString(data, "error"),
                      std::chrono::nanoseconds(FrameInt64(data, "duration") * 1000000), url, data};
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
    SketchEntry s;
    s.ID = id;
    s.Timestamp = now;
    s.URL = url;
    s.Description = FrameString(data, "description");
    s.ElementCount = FrameInt(data, "element_count");
    s.ImageData = FrameString(data, "image");
    s.Sketch = FrameObjectOrNull(data, "sketch");
    if (!s.ImageData.empty()) {
      if (auto path = saveScreenshot("sketch-" + id, s.ImageData)) s.FilePath = *path;
    }
    logger->LogSketch(s);
    if (notifier->IsEnabled()) (void)notifier->NotifySketch(config.ID, s);
  } else if (type == "screenshot_capture") {
    ScreenshotCapture c = ParseScreenshotCapture(data);
    c.Timestamp = now;
    c.URL = url;
    logger->LogScreenshotCapture(c);
  } else if (type == "element_capture") {
    ElementCapture c = ParseElementCapture(data);
    c.Timestamp = now;
    c.URL = url;
    logger->LogElementCapture(c);
  } else if (type == "sketch_capture") {
    SketchCapture c = ParseSketchCapture(data);
    c.Timestamp = now;
    c.URL = url;
    if (!c.ImageData.empty()) {
      if (auto path = saveScreenshot("sketch-" + c.ID, c.ImageData)) c.FilePath = *path;
    }
    logger->LogSketchCapture(c);
  }
  // Other types (voice among them) are not handled here; the counter has
  // still moved on.
}

// Writes the image under TMPDIR (or /tmp) as "<proxy id>-<name>.png",
// readable by our own user only: pages show secrets, and the directory is
// shared. The bytes go to a temporary file that is renamed into place, so a
// link planted at the final name is replaced, never followed.
Result<std::string> ProxyServer::Impl::saveScreenshot(const std::string& name, const std::string& dataURL) {
  if (!dataURL.starts_with("data:")) return Fail("invalid data URL");
  auto comma = dataURL.find(',');
  if (comma == std::string::npos) return Fail("invalid data URL format");
  auto bytes = Base64Decode(std::string_view(dataURL).substr(comma + 1));
  if (!bytes) return Fail(Wrap("failed to decode base64: %w", bytes.error()));
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string file = fmt::format("{}-{}.png", config.ID, name);
  std::replace(file.begin(), file.end(), '/', '_');
  std::string path = dir + "/" + file;
  std::string temp = dir + "/." + file + ".XXXXXX";
  int fd = ::mkstemps(temp.data(), 0);
  if (fd < 0) return Fail(Wrap("failed to write file: %w", osError("open", path)));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest(*bytes);
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  Error cause = ok ? Error("") : osError("write", path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    cause = osError("write", path);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    cause = osError("rename", path);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(Wrap("failed to write file: %w", cause));
  }
  return path;
}

}  // namespace zelk::proxy
