// The daemon's proxy commands and the commands that read what proxies
// collect: PROXY starts, stops, reports on and lists reverse proxies, runs
// JavaScript in their pages and shows toasts there; PROXYLOG queries, clears
// and counts a proxy's traffic log; CURRENTPAGE lists, shows and clears its
// page sessions; OVERLAY sets, reads and clears the overlay endpoint that
// proxies post page events to, and tells pages whether the AI tool is busy.
//
// The handlers keep no state: proxies live in the daemon's proxy manager
// until PROXY STOP or the daemon's stop. Each JSON reply is a record of
// internal/protocol/replies.h, filled here from the proxy's own records; only
// a log entry's data is built here, as a dictionary with sorted keys whose
// nested records (such as a mutation's target) keep their own field order
// and omission rules.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/server.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using protocol::kCodeAlreadyExists, protocol::kCodeInternal, protocol::kCodeInvalidArgs, protocol::kCodeNotFound,
    protocol::kCodeTimeout;

// A dictionary whose values may be records: converting it to ordered JSON
// writes its keys sorted and leaves each value's own order alone.
using Dict = std::map<std::string, ojson>;

// The log size a proxy gets when PROXY START has no fourth argument; an argument that is present
// is used even when it does not parse.
constexpr int kDefaultMaxLogSize = 1000;
// Stands in for a PROXYLOG QUERY limit that is zero or negative, so no query can ask for an
// unlimited reply.
constexpr int kDefaultQueryLimit = 100;
// The wait of PROXY EXEC when the daemon's configured timeout is zero or negative.
constexpr auto kDefaultExecTimeout = 30s;

// Cuts toward zero rather than rounding: 1,999,999 ns gives 1, and anything shorter than a
// millisecond gives 0. It fills the duration_ms fields of log entries.
int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Turns a vector of records into a JSON array in the same order, finding each element's ToJson
// overload by its type.
template <typename R>
ojson recordList(const std::vector<R>& records) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which is
  // what a default JSON value would be.
  ojson out = ojson::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

// Shared by PROXY STATUS, which nests these counts in its reply, and PROXYLOG STATS, which sends
// them as the whole reply, so both report the same fields.
protocol::LogStatsReply logStatsReply(const proxy::LoggerStats& st) {
  return {.AvailableEntries = st.AvailableEntries,
          .Dropped = st.Dropped,
          .MaxSize = st.MaxSize,
          .TotalEntries = st.TotalEntries};
}

// Narrows by saturation instead of wrapping: a toast duration of 3,000,000,000 becomes 2147483647,
// where a bare cast would turn it negative.
int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Gives no value both for text that is not a decimal number and for a number outside int, so
// callers handle the two alike. Negative numbers pass.
std::optional<int> parseInt(std::string_view s) {
  auto v = parseDecimal(s);
  // The range is tested on the wider value, before the cast: 2147483648 is refused here instead of
  // wrapping to a negative int.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// The project path of PROXY START: the data's "path" when it is a non-empty
// text, "." otherwise (also when the data is not a JSON object).
std::string startPath(std::string_view data) {
  if (data.empty()) return ".";
  // Data without a usable path does not fail the start, whereas PROXY LIST refuses a filter it
  // cannot decode. The checks below run in this order because find and get_ref are only meaningful
  // once the value is known to be an object and the member a string.
  auto j = ParseJSONLenient(data);
  if (!j.is_object()) return ".";
  auto it = j.find("path");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return ".";
  return it->get<std::string>();
}

// Judges the form of the text only: an absolute path for a Unix socket or the pipe prefix for
// Windows. Nothing is opened, so an endpoint nobody listens on passes as well.
bool validOverlayEndpoint(std::string_view endpoint) {
  constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
  return endpoint.starts_with('/') || (endpoint.size() > 8 && endpoint.starts_with(kPipePrefix));
}

protocol::PageMutationNode mutationNode(const proxy::MutationNode& n) {
  return {.HTML = n.HTML, .ID = n.ID, .Selector = n.Selector, .Tag = n.Tag};
}

// Keeps the order and number of the nodes. The result is an empty vector, not a missing value,
// when the event has none.
std::vector<protocol::PageMutationNode> mutationNodes(const std::vector<proxy::MutationNode>& nodes) {
  std::vector<protocol::PageMutationNode> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(mutationNode(n));
  return out;
}

// Copies a tracked interaction into its reply record for CURRENTPAGE GET. Log entries of the same
// kind take another route, through ToJson in convertLogEntry, so a field added to the event has to
// be considered in both places.
protocol::PageInteractionReply sessionInteraction(const proxy::InteractionEvent& e) {
  protocol::PageInteractionReply out{.Data = e.Data,
                                     .EventType = e.EventType,
                                     .ID = e.ID,
                                     .Target = {.Attributes = e.Target.Attributes,
                                                .Classes = e.Target.Classes,
                                                .ID = e.Target.ID,
                                                .Selector = e.Target.Selector,
                                                .Tag = e.Target.Tag,
                                                .Text = e.Target.Text},
                                     .Timestamp = e.Timestamp,
                                     .URL = e.URL,
                                     .Value = e.Value};
  // Position and Key are optional in the event. Each is copied only when present and otherwise
  // stays unset in the reply, so a reader can tell an event without coordinates from one at 0,0.
  if (e.Position) {
    const auto& p = *e.Position;
    out.Position = protocol::PagePosition{
        .ClientX = p.ClientX, .ClientY = p.ClientY, .PageX = p.PageX, .PageY = p.PageY};
  }
  if (e.Key) {
    const auto& k = *e.Key;
    out.Key = protocol::PageKey{
        .Alt = k.Alt, .Code = k.Code, .Ctrl = k.Ctrl, .Key = k.Key, .Meta = k.Meta, .Shift = k.Shift};
  }
  return out;
}

// Counterpart of sessionInteraction for DOM changes. Added and removed nodes carry their HTML
// through mutationNode, while the target is described only by ID, selector and tag.
protocol::PageMutationReply sessionMutation(const proxy::MutationEvent& e) {
  protocol::PageMutationReply out{
      .Added = mutationNodes(e.Added),
      .ID = e.ID,
      .MutationType = e.MutationType,
      .Removed = mutationNodes(e.Removed),
      .Target = {.ID = e.Target.ID, .Selector = e.Target.Selector, .Tag = e.Target.Tag},
      .Timestamp = e.Timestamp,
      .URL = e.URL};
  // Set only when the event holds an attribute change; otherwise the reply's field stays unset
  // instead of holding empty names and values.
  if (e.Attribute) {
    const auto& a = *e.Attribute;
    out.Attribute = protocol::PageAttributeChange{.Name = a.Name, .NewValue = a.NewValue, .OldValue = a.OldValue};
  }
  return out;
}

}  // namespace

// ---- Reply forms -------------------------------------------------------------

protocol::LogEntryReply convertLogEntry(const proxy::LogEntry& entry) {
  // Picks the one record that matches the entry's type and flattens it into a dictionary. Every
  // branch tests the type and the record's presence together, so a record is never dereferenced
  // when absent, and a record that does not belong to the type is ignored. A new log type needs
  // its own branch here, or its entries go out with empty data and no time of their own.
  const std::string& type = entry.Type;
  Dict data;
  // Set by whichever branch matches, because the time lives in the individual records and not in
  // the entry. It stays empty when no branch matches.
  std::optional<proxy::Time> when;
  if (type == proxy::kLogTypeHTTP && entry.HTTP) {
    const auto& r = *entry.HTTP;
    when = r.Timestamp;
    // The assignment replaces the whole dictionary, so in every branch the optional keys have to
    // be added after it. The order written here does not matter: the map sorts the keys, and
    // duration_ms comes out before id.
    data = {{"id", r.ID},
            {"method", r.Method},
            {"url", r.URL},
            {"status_code", r.StatusCode},
            {"duration_ms", wholeMillis(r.Duration)}};
  } else if (type == proxy::kLogTypeError && entry.Error) {
    const auto& r = *entry.Error;
    when = r.Timestamp;
    data = {{"id", r.ID},       {"message", r.Message}, {"source", r.Source}, {"lineno", r.LineNo},
            {"colno", r.ColNo}, {"url", r.URL},         {"stack", r.Stack}};
  } else if (type == proxy::kLogTypeCustom && entry.Custom) {
    const auto& r = *entry.Custom;
    when = r.Timestamp;
    data = {{"id", r.ID}, {"level", r.Level}, {"message", r.Message}, {"url", r.URL}};
  } else if (type == proxy::kLogTypeSketch && entry.Sketch) {
    const auto& r = *entry.Sketch;
    when = r.Timestamp;
    data = {{"id", r.ID}, {"url", r.URL}, {"file_path", r.FilePath}, {"element_count", r.ElementCount}};
  } else if (type == proxy::kLogTypeMutation && entry.Mutation) {
    const auto& r = *entry.Mutation;
    when = r.Timestamp;
    // The target goes through ToJson to become an ordered value, which keeps its own field order
    // inside the sorted dictionary.
    data = {{"id", r.ID}, {"mutation_type", r.MutationType}, {"url", r.URL}, {"target", ToJson(r.Target)}};
    // The optional parts of a mutation are left out altogether when there is nothing to report: a
    // change that only adds nodes has "added" but neither "removed" nor "attribute".
    if (!r.Added.empty()) data["added"] = recordList(r.Added);
    if (!r.Removed.empty()) data["removed"] = recordList(r.Removed);
    if (r.Attribute) data["attribute"] = ToJson(*r.Attribute);
  } else if (type == proxy::kLogTypeResponse && entry.Response) {
    const auto& r = *entry.Response;
    when = r.Timestamp;
    // A response keeps exec_id beside its own id, which lets a reader match it to the execution it
    // answers.
    data = {{"id", r.ID},         {"exec_id", r.ExecID}, {"success", r.Success},
            {"result", r.Result}, {"error", r.Error},    {"duration_ms", wholeMillis(r.Duration)}};
  } else if (type == proxy::kLogTypeExecution && entry.Execution) {
    const auto& r = *entry.Execution;
    when = r.Timestamp;
    data = {{"id", r.ID},       {"code", r.Code}, {"result", r.Result}, {"error", r.Error},
            {"duration_ms", wholeMillis(r.Duration)}, {"url", r.URL}};
  } else if (type == proxy::kLogTypeScreenshot && entry.Screenshot) {
    const auto& r = *entry.Screenshot;
    when = r.Timestamp;
    data = {{"id", r.ID},         {"name", r.Name},     {"file_path", r.FilePath}, {"url", r.URL},
            {"width", r.Width},   {"height", r.Height}, {"format", r.Format},      {"selector", r.Selector}};
  } else if (type == proxy::kLogTypeInteraction && entry.Interaction) {
    const auto& r = *entry.Interaction;
    when = r.Timestamp;
    data = {{"id", r.ID}, {"event_type", r.EventType}, {"url", r.URL}, {"target", ToJson(r.Target)}};
    // Position, key and value appear only when the event has them. An empty value counts as
    // absent, so readers must treat a missing "value" key as normal.
    if (r.Position) data["position"] = ToJson(*r.Position);
    if (r.Key) data["key"] = ToJson(*r.Key);
    if (!r.Value.empty()) data["value"] = r.Value;
  } else if (type == proxy::kLogTypePerformance && entry.Performance) {
    const auto& r = *entry.Performance;
    when = r.Timestamp;
    // Of the performance record only the load time is passed on, from the same LoadEventEnd that
    // convertPageSession reports as LoadTimeMs.
    data = {{"id", r.ID}, {"url", r.URL}, {"load_time_ms", r.LoadEventEnd}};
  } else if (type == proxy::kLogTypePanelMessage && entry.PanelMessage) {
    const auto& r = *entry.PanelMessage;
    when = r.Timestamp;
    data = {{"id", r.ID}, {"message", r.Message}, {"url", r.URL}};
    // A message without attachments has no "attachments" key, rather than an empty array.
    if (!r.Attachments.empty()) data["attachments"] = recordList(r.Attachments);
  } else if (type == proxy::kLogTypeScreenshotCapture && entry.ScreenshotCapture) {
    // The captures a panel message names by id: what each one points at in
    // the page, and for a sketch the saved image's path instead of its bytes.
    const auto& r = *entry.ScreenshotCapture;
    when = r.Timestamp;
    data = {{"id", r.ID}, {"summary", r.Summary}, {"url", r.URL}, {"area", ToJson(r.Area)}};
  } else if (type == proxy::kLogTypeElementCapture && entry.ElementCapture) {
    const auto& r = *entry.ElementCapture;
    when = r.Timestamp;
    data = {{"id", r.ID},       {"summary", r.Summary}, {"url", r.URL},         {"selector", r.Selector},
            {"tag", r.Tag},     {"element_id", r.ElementID}, {"classes", r.Classes}, {"text", r.Text},
            {"rect", ToJson(r.Rect)}};
  } else if (type == proxy::kLogTypeSketchCapture && entry.SketchCapture) {
    const auto& r = *entry.SketchCapture;
    when = r.Timestamp;
    data = {{"id", r.ID},
            {"summary", r.Summary},
            {"url", r.URL},
            {"element_count", r.ElementCount},
            {"file_path", r.FilePath}};
    // A null sketch leaves the key out, so the entry then has only the element count and the file
    // path to describe the drawing.
    if (!r.Sketch.is_null()) data["sketch"] = ojson(r.Sketch);
  }
  // A kind without its record carries only its type.
  protocol::LogEntryReply out{.Data = ojson(data), .Type = type};
  // The reply's Timestamp keeps its default when no record supplied a time.
  if (when) out.Timestamp = *when;
  return out;
}

// Builds both forms of a page session: the summary for CURRENTPAGE LIST and the detailed form for
// CURRENTPAGE GET. Error and resource counts are measured from the session's lists, while
// interaction and mutation counts come from the session's own counters, so those two need not
// equal the length of the lists sent in the detailed form.
protocol::PageSessionReply convertPageSession(const proxy::PageSession& s, bool details) {
  protocol::PageSessionReply out{.Active = s.Active,
                                 .BrowserSession = s.BrowserSession,
                                 .ErrorCount = static_cast<int64_t>(s.Errors.size()),
                                 .HasPerformance = s.Performance != nullptr,
                                 .ID = s.ID,
                                 .InteractionCount = s.InteractionCount,
                                 .LastActivity = s.LastActivity,
                                 .MutationCount = s.MutationCount,
                                 .PageTitle = s.PageTitle,
                                 .ResourceCount = static_cast<int64_t>(s.Resources.size()),
                                 .StartTime = s.StartTime,
                                 .URL = s.URL};
  // Set only when there is performance data, in step with HasPerformance; a reader should check
  // that flag before using the load time.
  if (s.Performance) out.LoadTimeMs = s.Performance->LoadEventEnd;
  // In the summary the four lists stay unset instead of empty, which keeps "not asked for"
  // distinct from "none recorded".
  if (!details) return out;

  // Creating the list before the loop makes it present even when the session has no resources. The
  // same holds for the three lists below. Only each resource's URL is passed on.
  auto& resources = out.Resources.emplace();
  for (const auto& r : s.Resources) resources.push_back(r.URL);
  auto& errors = out.Errors.emplace();
  for (const auto& e : s.Errors) {
    errors.push_back({.ColNo = e.ColNo, .LineNo = e.LineNo, .Message = e.Message, .Source = e.Source, .Stack = e.Stack});
  }
  auto& interactions = out.Interactions.emplace();
  for (const auto& e : s.Interactions) interactions.push_back(sessionInteraction(e));
  auto& mutations = out.Mutations.emplace();
  for (const auto& e : s.Mutations) mutations.push_back(sessionMutation(e));
  return out;
}

// Resolves the proxy id in the first argument for the handlers that work on one proxy. On failure
// it has already written the error to the client and stores the outcome of that write in reply, so
// a caller that gets null must return reply at once and write nothing more. On success reply is
// untouched. The shared pointer keeps the proxy object alive for the whole handler, even if
// another connection stops the proxy meanwhile.
std::shared_ptr<proxy::ProxyServer> Connection::proxyArg(const protocol::Command& cmd, std::string_view missingText,
                                                         Result<>& reply) {
  if (cmd.Args.empty()) {
    reply = writeErr(kCodeInvalidArgs, missingText);
    return nullptr;
  }
  const std::string& id = cmd.Args[0];
  auto proxy = daemon_.proxym->Get(id);
  if (!proxy) {
    // The message is the bare id; the code alone tells the client that the id was not found.
    reply = writeErr(kCodeNotFound, id);
    return nullptr;
  }
  return *proxy;
}

// ---- PROXY -------------------------------------------------------------------

Result<> Connection::handleProxy(const Context& ctx, const protocol::Command& cmd) {
  // Start, stop and exec also receive the context; the other actions have no use for it.
  const std::string& action = cmd.SubVerb;
  if (action == protocol::kSubVerbStart) return handleProxyStart(ctx, cmd);
  if (action == protocol::kSubVerbStop) return handleProxyStop(ctx, cmd);
  if (action == protocol::kSubVerbStatus) return handleProxyStatus(cmd);
  if (action == protocol::kSubVerbList) return handleProxyList(cmd);
  if (action == protocol::kSubVerbExec) return handleProxyExec(ctx, cmd);
  if (action == protocol::kSubVerbToast) return handleProxyToast(cmd);
  // handleAction lets only the actions above through.
  return writeErr(kCodeInternal, fmt::format("unhandled action: {}", action));
}

// Takes id, target URL and port, then an optional log size, with the project path in the data. The
// context is left unnamed because the start deliberately does not use it.
Result<> Connection::handleProxyStart(const Context&, const protocol::Command& cmd) {
  if (cmd.Args.size() < 3) return writeErr(kCodeInvalidArgs, "PROXY START requires: <id> <target_url> <port>");
  // Text such as "80a" or a number beyond int is refused before anything is created.
  auto port = parseInt(cmd.Args[2]);
  if (!port) return writeErr(kCodeInvalidArgs, "invalid port");
  proxy::ProxyConfig cfg;
  cfg.ID = cmd.Args[0];
  cfg.TargetURL = cmd.Args[1];
  cfg.ListenPort = *port;
  // A missing argument and a bad one differ: without a fourth argument the size is 1000, but "abc"
  // or an out-of-range number gives 0 and not the default.
  cfg.MaxLogSize = cmd.Args.size() > 3 ? parseInt(cmd.Args[3]).value_or(0) : kDefaultMaxLogSize;
  cfg.AutoRestart = true;
  cfg.Path = startPath(cmd.Data);

  // The proxy outlives this request (and this connection): only its own
  // stop or the daemon's ends it, so its start is never cancelled.
  auto created = daemon_.proxym->Create(Context::Background(), cfg);
  if (!created) {
    // An id already in use gets its own code, so a client can tell it from a proxy that could not
    // be started; every other failure is reported as internal with the manager's message.
    if (Is(created.error(), proxy::ErrProxyExists)) return writeErr(kCodeAlreadyExists, cfg.ID);
    return writeErr(kCodeInternal, created.error().Message());
  }
  auto& p = **created;
  // These two steps run only after a successful Create, so a failed start is neither given the
  // overlay endpoint nor remembered. The matching forgetProxy is in handleProxyStop.
  daemon_.shareOverlayEndpoint(p);
  daemon_.rememberProxy(cfg, p);
  // The reply is read back from the proxy rather than from the request, so the client sees the
  // address the proxy itself reports.
  return writeRecord(protocol::ProxyStartReply{.ID = p.ID(), .ListenAddr = p.ListenAddr(), .TargetURL = p.TargetURL()});
}

// Unlike the start, the stop runs under the caller's context.
Result<> Connection::handleProxyStop(const Context& ctx, const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(kCodeInvalidArgs, "PROXY STOP requires id");
  const std::string& id = cmd.Args[0];
  // An error returns before forgetProxy, so a proxy whose stop failed stays remembered. Forgetting
  // comes last for that reason.
  if (auto r = daemon_.proxym->Stop(ctx, id); !r) {
    if (Is(r.error(), proxy::ErrProxyNotFound)) return writeErr(kCodeNotFound, id);
    return writeErr(kCodeInternal, r.error().Message());
  }
  daemon_.forgetProxy(id);
  return writeOK("stopped");
}

Result<> Connection::handleProxyStatus(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXY STATUS requires id", reply);
  if (!p) return reply;
  // One call to Stats supplies every field, including the nested log counts, so the reply is not
  // pieced together from readings taken at different moments.
  auto st = p->Stats();
  return writeRecord(protocol::ProxyStatusReply{.ID = st.ID,
                                                .ListenAddr = st.ListenAddr,
                                                .LogStats = logStatsReply(st.LoggerStats_),
                                                .Running = st.Running,
                                                .TargetURL = st.TargetURL,
                                                .TotalRequests = st.TotalRequests,
                                                .Uptime = FormatDurationOneDecimal(st.Uptime)});
}

// Lists the proxies of one directory, or of the whole daemon when the filter is global. Empty data
// means the default filter, but data that does not decode is an error rather than a silent
// fallback.
Result<> Connection::handleProxyList(const protocol::Command& cmd) {
  protocol::DirectoryFilter filter;
  if (!cmd.Data.empty()) {
    auto decoded = decodeData<protocol::DirectoryFilter>(cmd.Data);
    if (!decoded) {
      return writeErr(kCodeInvalidArgs, fmt::format("invalid filter JSON: {}", decoded.error().Message()));
    }
    filter = std::move(*decoded);
  }
  // The same "." that startPath gives a proxy started without a path, so a plain start and a plain
  // list refer to the same directory.
  std::string directory = filter.Directory.empty() ? "." : filter.Directory;
  auto all = daemon_.proxym->List();
  protocol::ProxyListReply reply;
  for (const auto& p : all) {
    // Exact bytes, as PROC LIST compares project paths.
    if (!filter.Global && p->Path() != directory) continue;
    auto st = p->Stats();
    reply.Proxies.push_back({.ID = st.ID,
                             .ListenAddr = st.ListenAddr,
                             .Path = st.Path,
                             .Running = st.Running,
                             .TargetURL = st.TargetURL,
                             .TotalRequests = st.TotalRequests,
                             .Uptime = FormatDurationOneDecimal(st.Uptime)});
  }
  // Count covers the proxies listed and TotalInDaemon those before filtering: with five proxies of
  // which two match the directory, the reply says 2 and 5. A global list still reports the
  // directory, though it did not filter by it.
  reply.Count = static_cast<int64_t>(reply.Proxies.size());
  reply.Directory = directory;
  reply.Global = filter.Global;
  reply.TotalInDaemon = static_cast<int64_t>(all.size());
  reply.FilteredByDirectory = !filter.Global;
  return writeRecord(reply);
}

// Hands the code to the proxy, then blocks this handler until a result arrives on the execution's
// queue, the limit passes or the queue is closed.
Result<> Connection::handleProxyExec(const Context& ctx, const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXY EXEC requires id", reply);
  if (!p) return reply;
  if (cmd.Data.empty()) return writeErr(kCodeInvalidArgs, "PROXY EXEC requires code");
  auto exec = p->ExecuteJavaScript(cmd.Data);
  if (!exec) return writeErr(kCodeInternal, exec.error().Message());

  // Rounding up keeps a tiny positive timeout from becoming a wait of zero: 500 microseconds give
  // 1 ms, and 1.2 ms give 2 ms.
  auto limit = daemon_.config.ExecTimeout > 0ns
                   ? std::chrono::ceil<std::chrono::milliseconds>(daemon_.config.ExecTimeout)
                   : std::chrono::milliseconds(kDefaultExecTimeout);
  // The daemon's stop ends the wait at once instead of after the limit.
  auto queue = exec->Queue;
  auto onStop = ctx.OnDone([queue] { queue->Close(); });
  auto outcome = queue->Wait(limit);
  // The callback is needed only during the wait, so it is removed as soon as the wait returns.
  onStop.Reset();
  if (!outcome.result) {
    // A queue closed by the daemon's stop does not set timedOut, hence the second test: the client
    // gets the timeout code in both cases. A queue closed for another reason is reported as
    // internal.
    if (outcome.timedOut || ctx.Done()) return writeErr(kCodeTimeout, "execution timed out");
    return writeErr(kCodeInternal, "execution channel closed");
  }
  const auto& r = *outcome.result;
  // A script that fails in the page is still an ordinary reply: Success is false and Error holds
  // the text. Error codes are kept for executions that produced no result at all.
  return writeRecord(protocol::ProxyExecReply{.Duration = FormatGoDuration(r.Duration),
                                              .Error = r.Error,
                                              .ExecutionID = exec->ID,
                                              .Result = r.Result,
                                              .Success = r.Error.empty()});
}

// Checks the toast completely before anything is sent: the type first, then the message. The title
// may be empty.
Result<> Connection::handleProxyToast(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXY TOAST requires id", reply);
  if (!p) return reply;
  if (cmd.Data.empty()) return writeErr(kCodeInvalidArgs, "PROXY TOAST requires toast config");
  auto toast = decodeData<protocol::ToastConfig>(cmd.Data);
  if (!toast) return writeErr(kCodeInvalidArgs, "invalid toast config: " + toast.error().Message());
  // A missing type means "info". The comparison below is exact, so "Info" is refused.
  std::string type = toast->Type.empty() ? "info" : toast->Type;
  if (type != "success" && type != "error" && type != "warning" && type != "info") {
    return writeErr(kCodeInvalidArgs, "invalid toast type: " + type);
  }
  if (toast->Message.empty()) return writeErr(kCodeInvalidArgs, "toast message required");
  // The decoded duration is wider than the int the broadcast takes, so it is clamped instead of
  // cut.
  auto sent = p->BroadcastToast(type, toast->Title, toast->Message, clampToInt(toast->Duration));
  if (!sent) return writeErr(kCodeInternal, sent.error().Message());
  // Success says that the broadcast did not fail, not that a page showed the toast; SentCount can
  // be zero beside it.
  return writeRecord(protocol::ToastReply{.SentCount = *sent, .Success = true});
}

// ---- PROXYLOG ----------------------------------------------------------------

Result<> Connection::handleProxyLog(const protocol::Command& cmd) {
  // Routes to the three log actions, each of which resolves the proxy itself through proxyArg.
  const std::string& action = cmd.SubVerb;
  if (action == protocol::kSubVerbQuery) return handleProxyLogQuery(cmd);
  if (action == protocol::kSubVerbClear) return handleProxyLogClear(cmd);
  if (action == protocol::kSubVerbStats) return handleProxyLogStats(cmd);
  return writeErr(kCodeInternal, fmt::format("unhandled action: {}", action));
}

// Translates the client's filter into the logger's and converts the matching entries. The proxy is
// looked up first, so an unknown id is reported as not found even when the filter is also
// malformed; the filter is checked in full before the log is read.
Result<> Connection::handleProxyLogQuery(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXYLOG QUERY requires proxy_id", reply);
  if (!p) return reply;
  protocol::LogQueryFilter query;
  if (!cmd.Data.empty()) {
    auto decoded = decodeData<protocol::LogQueryFilter>(cmd.Data);
    if (!decoded) {
      return writeErr(kCodeInvalidArgs, fmt::format("invalid filter JSON: {}", decoded.error().Message()));
    }
    query = std::move(*decoded);
  }
  proxy::LogFilter filter;
  filter.Types = query.Types;
  filter.Methods = query.Methods;
  filter.URLPattern = query.URLPattern;
  filter.StatusCodes = query.StatusCodes;
  if (!query.Since.empty()) {
    // The lower bound may be a point in time or a duration. An empty text leaves the filter's
    // bound unset, and the same goes for Until.
    auto since = ParseTimeOrDuration(query.Since);
    if (!since) return writeErr(kCodeInvalidArgs, fmt::format("invalid since: {}", since.error().Message()));
    filter.Since = *since;
  }
  if (!query.Until.empty()) {
    // A point in time only: "5m" would be ambiguous as an upper bound.
    auto until = ParseRFC3339(query.Until);
    if (!until) return writeErr(kCodeInvalidArgs, fmt::format("invalid until: {}", until.error().Message()));
    filter.Until = *until;
  }
  // A limit of 0 or -5 becomes 100; a positive one is taken as it is, with no upper cap. This also
  // makes the cast to size_t below valid.
  filter.Limit = query.Limit > 0 ? query.Limit : kDefaultQueryLimit;

  auto entries = p->Logger()->Query(filter);
  // Enforces the limit on the reply itself, whatever Query returned: with 250 entries and a limit
  // of 100, the first 100 in Query's order are kept.
  if (entries.size() > static_cast<size_t>(filter.Limit)) entries.resize(static_cast<size_t>(filter.Limit));
  protocol::LogQueryReply out;
  out.Entries.reserve(entries.size());
  for (const auto& e : entries) out.Entries.push_back(convertLogEntry(e));
  // Counts the entries sent, not all that matched, so a Count equal to the limit may mean there
  // are more.
  out.Count = static_cast<int64_t>(out.Entries.size());
  return writeRecord(out);
}

Result<> Connection::handleProxyLogClear(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXYLOG CLEAR requires proxy_id", reply);
  if (!p) return reply;
  // Acts on the log alone; page sessions are held by the page tracker and have their own
  // CURRENTPAGE CLEAR.
  p->Logger()->Clear();
  return writeOK("cleared");
}

Result<> Connection::handleProxyLogStats(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "PROXYLOG STATS requires proxy_id", reply);
  if (!p) return reply;
  return writeRecord(logStatsReply(p->Logger()->Stats()));
}

// ---- CURRENTPAGE -------------------------------------------------------------

Result<> Connection::handleCurrentPage(const protocol::Command& cmd) {
  // Routes to the page session actions, which read the proxy's page tracker rather than its log.
  const std::string& action = cmd.SubVerb;
  if (action == protocol::kSubVerbList) return handleCurrentPageList(cmd);
  if (action == protocol::kSubVerbGet) return handleCurrentPageGet(cmd);
  if (action == protocol::kSubVerbClear) return handleCurrentPageClear(cmd);
  return writeErr(kCodeInternal, fmt::format("unhandled action: {}", action));
}

// Sends active sessions only, in summary form; a client takes an ID from here and asks CURRENTPAGE
// GET for the details.
Result<> Connection::handleCurrentPageList(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "CURRENTPAGE LIST requires proxy_id", reply);
  if (!p) return reply;
  auto sessions = p->PageTracker()->GetActiveSessions();
  // The tracker hands them out in no order; oldest first reads best.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    // The ID breaks ties between sessions that started at the same time, so repeated lists come
    // out in the same order.
    return std::tie(a.StartTime, a.ID) < std::tie(b.StartTime, b.ID);
  });
  protocol::PageListReply out;
  out.Sessions.reserve(sessions.size());
  for (const auto& s : sessions) out.Sessions.push_back(convertPageSession(s, false));
  out.Count = static_cast<int64_t>(out.Sessions.size());
  return writeRecord(out);
}

Result<> Connection::handleCurrentPageGet(const protocol::Command& cmd) {
  // Both arguments are checked together first, so proxyArg below cannot meet an empty list and its
  // text for a missing argument is never sent.
  if (cmd.Args.size() < 2) return writeErr(kCodeInvalidArgs, "CURRENTPAGE GET requires proxy_id and session_id");
  Result<> reply;
  auto p = proxyArg(cmd, "", reply);
  if (!p) return reply;
  const std::string& sessionID = cmd.Args[1];
  auto session = p->PageTracker()->GetSession(sessionID);
  // The not-found message is the session id here and the proxy id in proxyArg, which is how a
  // client can tell which of the two was unknown.
  if (!session) return writeErr(kCodeNotFound, sessionID);
  return writeRecord(convertPageSession(*session, true));
}

Result<> Connection::handleCurrentPageClear(const protocol::Command& cmd) {
  Result<> reply;
  auto p = proxyArg(cmd, "CURRENTPAGE CLEAR requires proxy_id", reply);
  if (!p) return reply;
  // Drops the tracker's sessions without touching the proxy's log.
  p->PageTracker()->Clear();
  return writeOK("cleared");
}

// ---- OVERLAY -----------------------------------------------------------------

Result<> Connection::handleOverlay(const protocol::Command& cmd) {
  // Routes to the overlay actions. These concern the daemon's endpoint and not a single proxy, so
  // none of them goes through proxyArg.
  const std::string& action = cmd.SubVerb;
  if (action == protocol::kSubVerbSet) return handleOverlaySet(cmd);
  if (action == protocol::kSubVerbGet) return handleOverlayGet();
  if (action == protocol::kSubVerbClear) return handleOverlayClear(cmd);
  if (action == protocol::kSubVerbActivity) return handleOverlayActivity(cmd);
  return writeErr(kCodeInternal, fmt::format("unhandled action: {}", action));
}

// Registers the endpoint with the daemon once its form is accepted, and answers with the number of
// proxies updated. Proxies started later get the endpoint in handleProxyStart.
Result<> Connection::handleOverlaySet(const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(kCodeInvalidArgs, "OVERLAY SET requires socket path");
  const std::string& endpoint = cmd.Args[0];
  if (!validOverlayEndpoint(endpoint)) {
    return writeErr(kCodeInvalidArgs,
                    R"msg(endpoint must be a Unix socket path (starting with /) or Windows named pipe (starting with \\.\pipe\))msg");
  }
  size_t updated = daemon_.registerOverlay(endpoint);
  return writeRecord(
      protocol::OverlaySetReply{.ProxiesUpdated = static_cast<int64_t>(updated), .SocketPath = endpoint});
}

Result<> Connection::handleOverlayGet() {
  // Loaded once into a local, so both fields of the reply describe the same endpoint even if
  // another connection changes it in between. Null means that none is set and is reported as
  // disabled with an empty path.
  auto endpoint = daemon_.overlayEndpoint.load();
  return writeRecord(
      protocol::OverlayGetReply{.Enabled = endpoint != nullptr, .SocketPath = endpoint ? *endpoint : std::string()});
}

// With an endpoint, only that wrapper's registration goes (a wrapper leaving);
// the newest remaining one takes over.
Result<> Connection::handleOverlayClear(const protocol::Command& cmd) {
  // The reply is the same in both cases and does not say whether another registration took over;
  // OVERLAY GET shows what is in force afterwards.
  if (cmd.Args.empty()) {
    daemon_.setOverlayEndpoint("");
  } else {
    daemon_.unregisterOverlay(cmd.Args[0]);
  }
  return writeOK("overlay endpoint cleared");
}

// Tells pages whether the tool is busy, through the proxies named after the first argument or
// through all of them when none is named.
Result<> Connection::handleOverlayActivity(const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(kCodeInvalidArgs, "OVERLAY ACTIVITY requires: true|false [proxy_ids...]");
  // Only the exact text "true" means active; "TRUE", "1" or a misspelling counts as false and is
  // not refused.
  bool active = cmd.Args[0] == "true";
  // Starting at the second argument is valid because the empty case has already returned. With one
  // argument the list is empty, which selects every proxy.
  std::vector<std::string> ids(cmd.Args.begin() + 1, cmd.Args.end());
  std::vector<std::shared_ptr<proxy::ProxyServer>> targets;
  if (ids.empty()) {
    targets = daemon_.proxym->List();
  } else {
    for (const auto& id : ids) {
      // An id that names no proxy is skipped: the caller may list proxies
      // that have since stopped.
      if (auto p = daemon_.proxym->Get(id)) targets.push_back(*p);
    }
  }
  int sent = 0;
  for (const auto& p : targets) sent += p->BroadcastActivityState(active);
  // ProxyIDs echoes the ids as requested, including skipped ones, and is empty when all proxies
  // were addressed. The list can be moved out because the lookup loop is finished with it.
  return writeRecord(
      protocol::ActivityReply{.Active = active, .ProxyIDs = std::move(ids), .SentCount = sent, .Success = true});
}

}  // namespace zelk::daemon
