// The messages that the injected page scripts send on the metrics channel:
// each frame's envelope (type, data, url, session_id) is checked, and its
// data goes to the traffic log, the page sessions, a waiting execution, the
// overlay, or an image file. Apart from the connections (metrics.cpp), so
// the readers build and run without a socket.
#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/post.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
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

std::shared_ptr<PendingExecs> NewPendingExecs() { return std::make_shared<PendingExecs>(); }

// ---- Result queue

bool ExecQueue::Put(ExecutionResult result) {
  std::lock_guard lock(mu_);
  if (closed_ || result_) return false;
  result_ = std::move(result);
  cv_.notify_all();
  return true;
}

void ExecQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

ExecQueue::Outcome ExecQueue::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; });
  if (!ready) return {std::nullopt, true};
  return {result_, false};
}

// ---- Panel messages

namespace {

// What the overlay types for the message: its text and, per attachment, its
// kind, selector and text.
size_t typedSize(const PanelMessage& msg) {
  size_t n = msg.Message.size();
  for (const auto& a : msg.Attachments) n += a.Type.size() + a.Selector.size() + a.Text.size();
  return n;
}

}  // namespace

// The page hears what became of its message in a "panel_result" frame with
// the id it gave the message: "typed" (the wrapper queued it for the AI
// tool), "logged" (in the proxy's log only, with the reason) or "rejected"
// (over the connection's budget, with the error; not even logged).
void ProxyServer::Impl::handlePanelMessage(PanelMessage msg, const std::string& pageMsgID, PageLink* page) {
  std::function<void(std::string)> reply = page != nullptr ? page->reply : nullptr;
  auto answer = [reply, pageMsgID, logID = msg.ID](const std::string& status, const char* key,
                                                   const std::string& text) {
    if (!reply) return;
    json payload = {{"id", pageMsgID}, {"status", status}};
    if (status != "rejected") payload["log_id"] = logID;
    if (key != nullptr) payload[key] = text;
    reply(DumpJSON(json{{"payload", payload}, {"type", "panel_result"}}));
  };
  if (page != nullptr) {
    auto now = std::chrono::steady_clock::now();
    if (auto refused = page->panel.Admit(typedSize(msg), now)) {
      // A page that keeps sending gets its answers; the log a line a window.
      if (!page->lastRefusalLogged || now - *page->lastRefusalLogged >= PanelLimits{}.window) {
        std::string more = page->refusalsNotLogged == 0
                               ? ""
                               : fmt::format(" ({} more refused since the last such line)", page->refusalsNotLogged);
        Logf("[Proxy {}] refused a panel message of metrics connection {}: {}{}", config.ID, page->connID, *refused,
             more);
        page->lastRefusalLogged = now;
        page->refusalsNotLogged = 0;
      } else {
        ++page->refusalsNotLogged;
      }
      answer("rejected", "error", *refused);
      return;
    }
  }
  logger->LogPanelMessage(msg);
  if (!notifier->IsEnabled()) {
    answer("logged", "reason", "no zelk run is connected to type it into an AI tool");
    return;
  }
  std::call_once(panelOnce, [this] { panelPosts.emplace(asio::make_strand(*blocking)); });
  // The post waits for the overlay (up to its time limit): the reader goes
  // on meanwhile, and the answer follows when the post is done.
  asio::post(*panelPosts, [this, msg = std::move(msg), answer] {
    auto status = notifier->NotifyPanelMessage(config.ID, msg);
    if (!status) {
      answer("logged", "reason", "the zelk run wrapper did not answer");
    } else if (*status == 0) {
      answer("logged", "reason", "no zelk run is connected to type it into an AI tool");
    } else if (*status == 503) {
      answer("logged", "reason", "the AI tool's typing queue is full; try again once it has caught up");
    } else if (*status < 200 || *status > 299) {
      answer("logged", "reason", fmt::format("the zelk run wrapper refused it (status {})", *status));
    } else {
      answer("typed", nullptr, "");
    }
  });
}

}  // namespace zelk::proxy
