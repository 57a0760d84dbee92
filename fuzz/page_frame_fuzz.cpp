// Fuzz target for the page channel's frames as the proxy reads them: each
// line of the input is the text of one WebSocket frame from a page, handed
// to the proxy's entry that the metrics connection uses (lenient JSON with
// a depth limit, the envelope check, the per-kind readers), on a proxy's
// state that is built but never serves: no sockets, no threads. (The voice
// frames, voice_start and voice_stop, go to the voice relay before this
// entry; the relay dials a service and has tests of its own.) A line
// starting with
// '!' stands for the proxy loading a document ("!URL SID": the tab's
// session cookie), so page reports find a session to join.
//
// Invariants: nothing thrown escapes; the traffic log, the page sessions
// and the capture files stay within their caps (and the files on disk are
// the ones the store counts); every log entry holds the one record its type
// names, encodes as JSON, and keeps no image data; capture ids and screenshot
// names are labels; every panel message is answered once, in the documented
// shape; an execution answer reaches its waiter and takes the entry with
// it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/proxy/capture_store.h"
#include "internal/proxy/pending_execs.h"
#include "internal/proxy/server_impl.h"

namespace zelk::fuzz {
namespace {

using namespace zelk::proxy;
using json = nlohmann::json;

// Small caps, so inputs reach them.
constexpr int kLogSize = 16;
constexpr int kMaxSessions = 3;
constexpr CaptureBudget kBudget{.MaxFiles = 2, .MaxBytes = 64};
constexpr PanelLimits kPanelLimits{.maxBytes = 64, .maxMessages = 3};
const char* const kExecIDs[] = {"exec-1", "exec-2"};

const std::string& captureDir() {
  static const std::string dir = [] {
    std::string d = fmt::format("/tmp/zelk-page-frame-fuzz-{}", ::getpid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

// The proxy's state, made once: only the stores behind the frames are made
// afresh for every input.
ProxyServer::Impl& server() {
  static ProxyServer::Impl* impl = [] {
    SetLogFd(-1);
    auto* s = new ProxyServer::Impl;
    s->config.ID = "fuzz";
    s->notifier = NewOverlayNotifier();  // no overlay: panel messages are logged only
    return s;
  }();
  return *impl;
}

bool isLabel(std::string_view s) {
  if (s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

void loadDocument(ProxyServer::Impl& s, std::string_view line, Time now) {
  size_t space = line.find(' ');
  HTTPLogEntry entry;
  entry.ID = s.nextRequestID();
  entry.Timestamp = now;
  entry.Method = "GET";
  entry.URL = std::string(line.substr(0, space));
  entry.RequestHeaders["Accept"] = "text/html";
  if (space != std::string_view::npos) {
    entry.RequestHeaders["Cookie"] = fmt::format("{}={}", kBrowserSessionCookie, line.substr(space + 1));
  }
  entry.StatusCode = 200;
  entry.ResponseHeaders["Content-Type"] = "text/html";
  s.pageTracker->TrackHTTPRequest(entry);
}

// The one record an entry of each type carries.
size_t recordsOf(const LogEntry& e) {
  return (e.HTTP != nullptr) + (e.Error != nullptr) + (e.Performance != nullptr) + (e.Custom != nullptr) +
         (e.Screenshot != nullptr) + (e.Execution != nullptr) + (e.Response != nullptr) +
         (e.Interaction != nullptr) + (e.Mutation != nullptr) + (e.PanelMessage != nullptr) + (e.Sketch != nullptr) +
         (e.ScreenshotCapture != nullptr) + (e.ElementCapture != nullptr) + (e.SketchCapture != nullptr);
}

bool holdsItsRecord(const LogEntry& e) {
  const std::string& t = e.Type;
  if (t == kLogTypeError) return e.Error != nullptr;
  if (t == kLogTypePerformance) return e.Performance != nullptr;
  if (t == kLogTypeCustom) return e.Custom != nullptr;
  if (t == kLogTypeScreenshot) return e.Screenshot != nullptr;
  if (t == kLogTypeExecution) return e.Execution != nullptr;
  if (t == kLogTypeInteraction) return e.Interaction != nullptr;
  if (t == kLogTypeMutation) return e.Mutation != nullptr;
  if (t == kLogTypePanelMessage) return e.PanelMessage != nullptr;
  if (t == kLogTypeSketch) return e.Sketch != nullptr;
  if (t == kLogTypeScreenshotCapture) return e.ScreenshotCapture != nullptr;
  if (t == kLogTypeElementCapture) return e.ElementCapture != nullptr;
  if (t == kLogTypeSketchCapture) return e.SketchCapture != nullptr;
  return false;  // pages make no other kind
}

bool isCaptureFile(std::string_view path) {
  std::string dir = captureDir() + "/fuzz-";
  return path.empty() || path.starts_with(dir);
}

void checkLog(const TrafficLogger& logger, size_t panelLogged) {
  LoggerStats stats = logger.Stats();
  std::vector<LogEntry> entries = logger.Query(LogFilter{});
  Check(stats.AvailableEntries <= kLogSize && entries.size() == static_cast<size_t>(stats.AvailableEntries),
        "log holds more than its size", fmt::format("{} entries", entries.size()));
  Check(stats.TotalEntries == stats.AvailableEntries + stats.Dropped, "log's counts disagree");
  size_t panels = 0;
  for (const auto& e : entries) {
    Check(recordsOf(e) == 1 && holdsItsRecord(e), "log entry without the record of its type", e.Type);
    std::string text = EncodeJSON(e);
    Check(!text.empty(), "log entry does not encode");
    if (e.Sketch) {
      Check(e.Sketch->ImageData.empty(), "sketch image kept in the log");
      Check(isCaptureFile(e.Sketch->FilePath), "sketch file outside the capture files", e.Sketch->FilePath);
    }
    if (e.SketchCapture) {
      Check(e.SketchCapture->ImageData.empty(), "sketch capture image kept in the log");
      Check(isCaptureFile(e.SketchCapture->FilePath), "sketch capture file outside the capture files",
            e.SketchCapture->FilePath);
      Check(isLabel(e.SketchCapture->ID), "sketch capture id is not a label", e.SketchCapture->ID);
      Check(e.SketchCapture->Summary == fmt::format("Sketch with {} elements", e.SketchCapture->ElementCount),
            "sketch capture summary does not count its elements", e.SketchCapture->Summary);
    }
    if (e.Screenshot) {
      Check(isLabel(e.Screenshot->Name), "screenshot name is not a label", e.Screenshot->Name);
      Check(!e.Screenshot->FilePath.empty() && isCaptureFile(e.Screenshot->FilePath),
            "screenshot file outside the capture files", e.Screenshot->FilePath);
      Check(!e.Screenshot->Selector.empty(), "screenshot without a selector");
    }
    if (e.ScreenshotCapture) Check(isLabel(e.ScreenshotCapture->ID), "capture id is not a label", e.ScreenshotCapture->ID);
    if (e.ElementCapture) Check(isLabel(e.ElementCapture->ID), "capture id is not a label", e.ElementCapture->ID);
    if (e.Execution) {
      Check(e.Execution->Duration.count() % 1000000 == 0, "execution duration not whole milliseconds");
    }
    panels += e.PanelMessage != nullptr;
  }
  if (stats.Dropped == 0) Check(panels == panelLogged, "panel answers disagree with the log");
}

void checkSessions(PageTracker& tracker) {
  auto sessions = tracker.GetActiveSessions();
  Check(sessions.size() <= static_cast<size_t>(kMaxSessions), "more page sessions than the cap");
  for (const auto& p : sessions) {
    Check(p.Interactions.size() <= kMaxSessionInteractions, "session interactions past the cap");
    Check(p.Mutations.size() <= kMaxSessionMutations, "session mutations past the cap");
    Check(p.Errors.size() <= kMaxSessionErrors, "session errors past the cap");
    Check(p.Resources.size() <= kMaxSessionResources, "session resources past the cap");
    Check(p.Navigations.size() <= kMaxSessionNavigations, "session navigations past the cap");
    Check(p.InteractionCount >= static_cast<int>(p.Interactions.size()), "interaction count below the kept ones");
    Check(p.MutationCount >= static_cast<int>(p.Mutations.size()), "mutation count below the kept ones");
  }
}

// Every panel message is answered once: "logged" with the log's id of the
// message (no overlay is connected here) or "rejected" with the reason.
size_t checkAnswers(const std::vector<std::string>& answers) {
  size_t logged = 0;
  for (const auto& a : answers) {
    json frame = json::parse(a, nullptr, false);
    Check(frame.is_object() && frame.size() == 2 && frame.value("type", "") == "panel_result",
          "panel answer not a panel_result frame", a);
    const json& p = frame["payload"];
    Check(p.is_object() && p.contains("id") && p["id"].is_string(), "panel answer without the page's id", a);
    std::string status = p.value("status", "");
    if (status == "logged") {
      Check(p.value("log_id", "").starts_with("metric-") && p.contains("reason"), "logged answer malformed", a);
      ++logged;
    } else {
      Check(status == "rejected" && !p.contains("log_id") && p.value("error", "") != "", "rejected answer malformed",
            a);
    }
  }
  return logged;
}

void fuzzOne(std::string_view data) {
  ProxyServer::Impl& s = server();
  const Time now = Time(std::chrono::seconds(1700000000));
  s.requestSeq = 0;
  s.logger = NewTrafficLogger(kLogSize);
  s.pageTracker = std::make_unique<PageTracker>(kMaxSessions, kPageSessionTimeout, [now] { return now; });
  s.captures = std::make_unique<CaptureStore>("fuzz", captureDir(), kBudget);
  s.pendingExecs = NewPendingExecs();
  std::vector<std::shared_ptr<ExecQueue>> queues;
  for (const char* id : kExecIDs) {
    queues.push_back(std::make_shared<ExecQueue>());
    s.pendingExecs->entries[id] = PendingExecs::Entry{queues.back(), {"conn-1"}};
  }
  std::vector<std::string> answers;
  PageLink page{"conn-1", [&answers](std::string frame) { answers.push_back(std::move(frame)); },
                PanelBudget(kPanelLimits), std::nullopt, 0};

  for (size_t start = 0; start <= data.size();) {
    size_t end = std::min(data.find('\n', start), data.size());
    std::string line(data.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('!')) {
      loadDocument(s, std::string_view(line).substr(1), now);
      continue;
    }
    size_t before = answers.size();
    try {
      s.handleMetricsMessage(line, &page);
    } catch (const std::exception& e) {
      Violated(fmt::format("frame reader threw: {}", e.what()), line);
    }
    Check(answers.size() - before <= 1, "one frame answered more than once", line);
  }

  checkLog(*s.logger, checkAnswers(answers));
  checkSessions(*s.pageTracker);
  Check(s.captures->Count() <= static_cast<size_t>(kBudget.MaxFiles) && s.captures->Bytes() <= kBudget.MaxBytes,
        "capture files past their budget", fmt::format("{} files, {} bytes", s.captures->Count(), s.captures->Bytes()));
  Check(filesIn(captureDir()) == s.captures->Count(), "capture files on disk are not the ones counted");
  for (size_t i = 0; i < queues.size(); ++i) {
    auto out = queues[i]->Wait(std::chrono::milliseconds(0));
    bool pending = s.pendingExecs->entries.contains(kExecIDs[i]);
    Check(out.result.has_value() != pending, "an answered execution is still waiting, or an unanswered one left");
    if (out.result) Check(out.result->Code == kExecIDs[i], "execution answer for another execution");
  }
  // Nothing carries over to the next input.
  s.captures->RemoveAll();
  Check(filesIn(captureDir()) == 0, "capture files left after their removal");
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
