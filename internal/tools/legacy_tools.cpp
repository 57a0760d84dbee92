/*
 * Answers tool calls about projects, processes, proxies, proxy logs and page sessions by turning
 * each input struct into calls on a process manager and a proxy manager, then copying what they
 * return into an output struct. Apart from detection and registration, a handler checks its input,
 * looks up or starts the process or proxy it needs, and returns either a filled output or an error
 * that names the problem. Handlers with an action field fill only the output fields that belong to
 * that action. What lasts between calls lives in the managers and in an id counter, so a process
 * or proxy started by one call is reached by a later one through its id. The registration
 * functions at the end bind the handlers to a server.
 */
#include "internal/tools/legacy_tools.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/process/manager.h"
#include "internal/project/project.h"
#include "internal/proxy/manager.h"
#include "internal/proxy/page_tracker.h"
#include "internal/proxy/traffic_log.h"
#include "internal/tools/reference.h"

namespace zelk::tools {
namespace {

using namespace std::chrono_literals;
using OJ = nlohmann::ordered_json;

std::string stateText(const process::ManagedProcess& p) { return std::string(process::ToString(p.State())); }

// Drops the fraction instead of rounding: 1,999,999 ns gives 1, and anything under a millisecond
// gives 0.
int64_t wholeMillis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string timeText(proxy::Time t) { return FormatRFC3339Nano(std::chrono::time_point_cast<Nanos>(t)); }

// The command, a space, and the arguments joined by spaces: a command
// without arguments ends in a space.
std::string commandText(const std::string& command, const std::vector<std::string>& args) {
  return command + " " + JoinStrings(args, " ");
}

// Split at every line feed: text that ends with one yields a last, empty
// line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    // When no line feed is left, nl is npos and substr takes the whole rest, so the last piece is
    // stored before the loop returns. "a\nb\n" gives "a", "b" and "", and empty text gives one
    // empty line, never an empty vector.
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// One dictionary per log entry kind, as this mode reports them; kinds it has
// no table for keep their own record's keys.
OJ logEntryData(const proxy::LogEntry& e) {
  OJ d = OJ::object();
  // Each branch tests both the type name and the presence of its record before dereferencing it.
  // An entry whose type is known but whose record is absent drops to the generic branch at the
  // end.
  if (e.Type == "http" && e.HTTP) {
    const auto& h = *e.HTTP;
    d = {{"id", h.ID}, {"method", h.Method}, {"url", h.URL}, {"status_code", h.StatusCode},
         {"duration_ms", wholeMillis(h.Duration)}};
    // The key is present only for a failed request, so a reader can test for its existence. The
    // response and execution branches differ: they write "error" even when it is empty.
    if (!h.Error.empty()) d["error"] = h.Error;
  } else if (e.Type == "error" && e.Error) {
    const auto& x = *e.Error;
    d = {{"id", x.ID}, {"message", x.Message}, {"source", x.Source}, {"lineno", x.LineNo},
         {"colno", x.ColNo}, {"url", x.URL}};
    if (!x.Stack.empty()) d["stack"] = x.Stack;
  } else if (e.Type == "custom" && e.Custom) {
    const auto& c = *e.Custom;
    d = {{"id", c.ID}, {"level", c.Level}, {"message", c.Message}, {"url", c.URL}};
    // Object data is merged into the top level beside the fixed keys rather than nested. A key
    // that matches a fixed one, such as "level", replaces its value. Data that is not an object is
    // left out.
    if (c.Data.is_object()) {
      for (const auto& [k, v] : c.Data.items()) d[k] = v;
    }
  } else if (e.Type == "response" && e.Response) {
    const auto& r = *e.Response;
    d = {{"id", r.ID}, {"exec_id", r.ExecID}, {"success", r.Success}, {"result", r.Result},
         {"error", r.Error}, {"duration_ms", wholeMillis(r.Duration)}};
  } else if (e.Type == "execution" && e.Execution) {
    const auto& x = *e.Execution;
    d = {{"id", x.ID}, {"code", x.Code}, {"result", x.Result}, {"error", x.Error},
         {"duration_ms", wholeMillis(x.Duration)}, {"url", x.URL}};
  } else if (e.Type == "screenshot" && e.Screenshot) {
    const auto& s = *e.Screenshot;
    d = {{"id", s.ID},       {"name", s.Name},     {"file_path", s.FilePath}, {"url", s.URL},
         {"width", s.Width}, {"height", s.Height}, {"format", s.Format},      {"selector", s.Selector}};
  } else if (e.Type == "performance" && e.Performance) {
    const auto& p = *e.Performance;
    d = {{"id", p.ID}, {"url", p.URL}, {"load_time_ms", p.LoadEventEnd}, {"dom_content_loaded_ms", p.DOMContentLoaded}};
    // Paint times of zero or below are left out, as is an empty resource list, so a missing key
    // here stands for no value rather than a measured 0.
    if (p.FirstPaint > 0) d["first_paint_ms"] = p.FirstPaint;
    if (p.FirstContentfulPaint > 0) d["first_contentful_paint_ms"] = p.FirstContentfulPaint;
    if (!p.Resources.empty()) d["resource_count"] = p.Resources.size();
  } else {
    // Interactions, mutations, panel messages, sketches and captures: the
    // kind's own record.
    OJ whole = ToJson(e);
    // Picks the first member that holds an object, skipping "type" and plain values such as
    // strings. If there is none, control falls out of the loop and the empty object d is returned.
    for (auto& [key, value] : whole.items()) {
      if (key != "type" && value.is_object()) return value;
    }
  }
  return d;
}

// Flattens a tracked session for output. The counts are filled in both forms, while the resource
// URLs and error records are copied only when withDetails is set; the list action leaves them out
// and the get action asks for them.
PageSessionOutput convertPageSession(const proxy::PageSession& s, bool withDetails) {
  PageSessionOutput out;
  out.ID = s.ID;
  out.URL = s.URL;
  out.PageTitle = s.PageTitle;
  out.StartTime = timeText(s.StartTime);
  out.LastActivity = timeText(s.LastActivity);
  out.Active = s.Active;
  out.ResourceCount = static_cast<int>(s.Resources.size());
  out.ErrorCount = static_cast<int>(s.Errors.size());
  // LoadTimeMs is written only together with HasPerformance, so a reader can tell an unmeasured
  // page from one with a load time of 0.
  if (s.Performance) {
    out.HasPerformance = true;
    out.LoadTimeMs = s.Performance->LoadEventEnd;
  }
  if (withDetails) {
    for (const auto& r : s.Resources) out.Resources.push_back(r.URL);
    for (const auto& e : s.Errors) {
      out.Errors.push_back(OJ{{"message", e.Message},
                              {"source", e.Source},
                              {"lineno", e.LineNo},
                              {"colno", e.ColNo},
                              {"stack", e.Stack}});
    }
  }
  return out;
}

LogStatsOutput statsOf(const proxy::ProxyStats& st) { return st.LoggerStats_; }

}  // namespace

LegacyTools::LegacyTools(process::ProcessManager& processes, proxy::ProxyManager& proxies)
    : pm_(processes), proxies_(proxies) {}

// Counts upward until the manager knows no process by that name. With the counter at 4 and
// "proc-5" already taken, the result is "proc-6".
std::string LegacyTools::newProcessID() {
  // A counter, not the clock: two runs in the same instant (or 100,000 ns
  // apart) must not get the same id. An id the caller chose is skipped.
  for (;;) {
    std::string id = fmt::format("proc-{}", ++nextProcID_);
    if (!pm_.Get(id)) return id;
  }
}

// Runs project detection on the given directory, or on the current one when the path is empty, and
// copies the findings. Scripts holds only the command names; Run resolves a name to its command by
// detecting again.
Result<DetectOutput> LegacyTools::Detect(const Context&, const DetectInput& in) {
  auto proj = project::Detect(in.Path.empty() ? "." : in.Path);
  if (!proj) return Fail(Wrap("failed to detect: %w", proj.error()));
  DetectOutput out;
  out.Type = proj->Type;
  out.Name = proj->Name;
  out.Scripts = project::GetCommandNames(*proj);
  out.PackageManager = proj->PackageManager;
  out.Metadata = proj->Metadata;
  return out;
}

// Starts a process either from a raw command or from a script name found by project detection.
// Background mode returns as soon as the start succeeds, with no exit code, state or runtime
// filled in; the foreground modes block until the process ends or ctx does.
Result<RunOutput> LegacyTools::Run(const Context& ctx, const RunInput& in) {
  const std::string path = in.Path.empty() ? "." : in.Path;
  std::string command;
  std::vector<std::string> args;
  if (in.Raw) {
    if (in.Command.empty()) return Fail("raw mode requires command");
    command = in.Command;
    args = in.Args;
  } else {
    if (in.ScriptName.empty()) return Fail("script_name required (or use raw=true with command)");
    auto proj = project::Detect(path);
    if (!proj) return Fail(Wrap("failed to detect project: %w", proj.error()));
    // def is a plain pointer obtained from proj, so the command and arguments are copied out while
    // proj is still in scope.
    const project::CommandDef* def = project::GetCommandByName(*proj, in.ScriptName);
    if (!def) {
      return Fail("unknown script {}. Available: {}", Quote(in.ScriptName),
                  JoinStrings(project::GetCommandNames(*proj), ", "));
    }
    command = def->Command;
    args = def->Args;
    // The caller's arguments follow the script's own: a script with {"run", "dev"} called with
    // {"--watch"} runs with "run dev --watch".
    args.insert(args.end(), in.Args.begin(), in.Args.end());
  }
  // An explicit id wins, then the script name, then a generated one. Script "test" without an id
  // is therefore found later as "test". The script name is used here in raw mode too, if one was
  // given.
  std::string id = !in.ID.empty() ? in.ID : !in.ScriptName.empty() ? in.ScriptName : newProcessID();
  const std::string mode = in.Mode.empty() ? "background" : in.Mode;
  // Checked before the start, so a mistyped mode cannot leave a process running behind an error.
  if (mode != "background" && mode != "foreground" && mode != "foreground-raw") {
    return Fail("invalid mode {}. Use: background, foreground, foreground-raw", Quote(mode));
  }
  auto started =
      pm_.StartCommand(ctx, process::ProcessConfig{.ID = id, .ProjectPath = path, .Command = command, .Args = args});
  if (!started) return Fail(Wrap("failed to start: %w", started.error()));
  const auto& proc = *started;
  RunOutput out;
  out.ProcessID = proc->ID;
  out.PID = proc->PID();
  out.Command = commandText(command, args);
  if (mode == "background") return out;

  // Only the foreground modes get here. If the wait fails, for instance because ctx was cancelled,
  // the call returns an error instead of a result.
  if (auto waited = proc->Done().Wait(ctx); !waited) {
    (void)pm_.StopProcess(ctx, proc);  // the call is over; its child goes with it
    return Fail(Wrap("process cancelled: %w", waited.error()));
  }
  // Read after the wait has succeeded, so these values describe the finished process and not a
  // running one.
  out.ExitCode = proc->ExitCode();
  out.State = stateText(*proc);
  out.Runtime = FormatDurationOneDecimal(proc->Runtime());
  // Plain foreground returns the exit code, state and runtime without the text; only
  // foreground-raw copies both streams into the answer.
  if (mode == "foreground-raw") {
    out.Stdout = proc->Stdout().Data;
    out.Stderr = proc->Stderr().Data;
  }
  return out;
}

// Handles one action per call on processes the manager already knows. The status, output and stop
// actions need a process id, list needs nothing, and cleanup_port works from a port number instead
// of an id.
Result<ProcOutput> LegacyTools::Proc(const Context& ctx, const ProcInput& in) {
  ProcOutput out;
  // Shared by the actions that need a process. The action name serves only the error text, and the
  // returned shared pointer keeps the process object alive for the rest of the call.
  auto lookup = [&](std::string_view action) -> Result<std::shared_ptr<process::ManagedProcess>> {
    if (in.ProcessID.empty()) return Fail("process_id required for {}", action);
    auto p = pm_.Get(in.ProcessID);
    if (!p) return Fail("process not found: {}", in.ProcessID);
    return *p;
  };
  if (in.Action == "status") {
    auto p = lookup("status");
    if (!p) return Fail(p.error());
    out.ProcessID = in.ProcessID;
    out.State = stateText(**p);
    out.Summary = (*p)->Summary();
    out.ExitCode = (*p)->ExitCode();
    out.Runtime = FormatDurationOneDecimal((*p)->Runtime());
    return out;
  }
  if (in.Action == "output") {
    auto p = lookup("output");
    if (!p) return Fail(p.error());
    const std::string stream = in.Stream.empty() ? "combined" : in.Stream;
    process::OutputSnapshot snap;
    if (stream == "stdout") {
      snap = (*p)->Stdout();
    } else if (stream == "stderr") {
      snap = (*p)->Stderr();
    } else if (stream == "combined") {
      snap = (*p)->CombinedOutput();
    } else {
      return Fail("stream must be stdout, stderr, or combined");
    }
    // Starts from the snapshot's own flag and is only ever raised below, so output already cut at
    // the source stays marked even when no filter applies.
    bool truncated = snap.Truncated;
    std::vector<std::string> lines = splitLines(snap.Data);
    if (!in.Grep.empty()) {
      RE2 re(in.Grep, RE2::Quiet);
      // RE2 reports a bad pattern through ok() and not by throwing, so this test must come before
      // the first match. The Quiet option keeps the same error out of the library's log.
      if (!re.ok()) return Fail("invalid grep pattern: {}", re.error());
      std::vector<std::string> kept;
      for (auto& line : lines) {
        // Comparing with GrepV inverts the choice: when false, matching lines are kept; when true,
        // the others are. The match is unanchored, so "err" also finds "stderr".
        if (RE2::PartialMatch(line, re) != in.GrepV) kept.push_back(std::move(line));
      }
      lines = std::move(kept);
      // Set whenever a pattern was given, even if every line passed it.
      truncated = true;
    }
    // Head is applied before tail, and both after grep, so together they select a window: of 10
    // lines, head 5 and tail 2 leave the 4th and 5th. Zero, negative or too large values change
    // nothing.
    if (in.Head > 0 && static_cast<size_t>(in.Head) < lines.size()) {
      lines.resize(static_cast<size_t>(in.Head));
      truncated = true;
    }
    if (in.Tail > 0 && static_cast<size_t>(in.Tail) < lines.size()) {
      lines.erase(lines.begin(), lines.end() - in.Tail);
      truncated = true;
    }
    out.ProcessID = in.ProcessID;
    out.Output = JoinStrings(lines, "\n");
    // Counts only lines with text, so it can be lower than the number of lines in Output:
    // "a\n\nb\n" splits into four pieces and counts as 2.
    out.Lines = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return !l.empty(); }));
    out.Truncated = truncated;
    return out;
  }
  if (in.Action == "stop") {
    auto p = lookup("stop");
    if (!p) return Fail(p.error());
    Result<> stopped;
    if (in.Force) {
      // A forced stop gets 100 ms under a context of its own, derived from Background, so neither
      // the caller's deadline nor its cancellation affects it. The ordinary stop below runs under
      // the caller's context.
      auto [soon, cancel] = Context::WithTimeout(Context::Background(), 100ms);
      stopped = pm_.StopProcess(soon, *p);
    } else {
      stopped = pm_.StopProcess(ctx, *p);
    }
    out.ProcessID = in.ProcessID;
    out.State = stateText(**p);
    // A stop that fails is not returned as an error: the caller sees Success false along with the
    // state read after the attempt.
    out.Success = stopped.has_value();
    return out;
  }
  if (in.Action == "list") {
    for (const auto& p : pm_.List()) {
      out.Processes.push_back(ProcEntry{.ID = p->ID,
                                        .Command = p->Command,
                                        .State = stateText(*p),
                                        .Summary = p->Summary(),
                                        .Runtime = FormatDurationOneDecimal(p->Runtime()),
                                        .ProjectPath = {}});
    }
    out.Count = static_cast<int>(out.Processes.size());
    return out;
  }
  if (in.Action == "cleanup_port") {
    // Rejects a missing port, which arrives as 0, and anything outside the TCP range before a
    // process can be killed.
    if (in.Port < 1 || in.Port > 65535) return Fail("valid port number required (1-65535)");
    auto killed = pm_.KillProcessByPort(ctx, in.Port);
    if (!killed) return Fail(Errorf("failed to cleanup port {}: {}", in.Port, killed.error()));
    out.KilledPIDs = *killed;
    out.Success = true;
    out.Message = cleanupPortMessage(out.KilledPIDs.size(), in.Port);
    return out;
  }
  return Fail("unknown action {}. Use: status, output, stop, list, cleanup_port", Quote(in.Action));
}

// Handles one action per call on the proxies. The exec action is the only one that waits for a
// browser's answer, and it writes that answer to the proxy's log as well as returning it.
Result<ProxyOutput> LegacyTools::Proxy(const Context& ctx, const ProxyInput& in) {
  ProxyOutput out;
  auto lookup = [&](std::string_view action) -> Result<std::shared_ptr<proxy::ProxyServer>> {
    if (in.ID.empty()) return Fail("id required for {}", action);
    auto p = proxies_.Get(in.ID);
    if (!p) return Fail("proxy not found: {}", in.ID);
    return *p;
  };
  if (in.Action == "start") {
    if (in.ID.empty()) return Fail("id required for start");
    if (in.TargetURL.empty()) return Fail("target_url required for start");
    proxy::ProxyConfig cfg;
    cfg.ID = in.ID;
    cfg.TargetURL = in.TargetURL;
    // A port of 0 counts as not given and is passed on as -1, and a log size of 0 becomes 1000.
    // Other values, negative ones included, go through unchanged.
    cfg.ListenPort = in.Port != 0 ? in.Port : -1;
    cfg.MaxLogSize = in.MaxLogSize != 0 ? in.MaxLogSize : 1000;
    cfg.AutoRestart = true;
    // The proxy outlives the call: only its stop or the server's end stops it.
    auto created = proxies_.Create(Context::Background(), cfg);
    if (!created) return Fail(Wrap("failed to start proxy: %w", created.error()));
    const auto& p = **created;
    out.ID = p.ID();
    out.TargetURL = p.TargetURL();
    out.ListenAddr = p.ListenAddr();
    out.Message = proxyStartedMessage(out.ListenAddr);
    return out;
  }
  if (in.Action == "stop") {
    if (in.ID.empty()) return Fail("id required for stop");
    if (auto r = proxies_.Stop(ctx, in.ID); !r) return Fail(Wrap("failed to stop proxy: %w", r.error()));
    out.Success = true;
    out.Message = proxyStoppedMessage(in.ID);
    return out;
  }
  if (in.Action == "status") {
    auto p = lookup("status");
    if (!p) return Fail(p.error());
    // The fields below come from this one Stats call, so status and list report through the same
    // structure.
    auto st = (*p)->Stats();
    out.ID = st.ID;
    out.TargetURL = st.TargetURL;
    out.ListenAddr = st.ListenAddr;
    out.Running = st.Running;
    out.Uptime = FormatDurationOneDecimal(st.Uptime);
    out.TotalRequests = st.TotalRequests;
    out.LogStats = statsOf(st);
    return out;
  }
  if (in.Action == "list") {
    for (const auto& p : proxies_.List()) {
      auto st = p->Stats();
      out.Proxies.push_back(ProxyEntry{.ID = st.ID,
                                       .TargetURL = st.TargetURL,
                                       .ListenAddr = st.ListenAddr,
                                       .Path = {},
                                       .Running = st.Running,
                                       .Uptime = FormatDurationOneDecimal(st.Uptime),
                                       .TotalRequests = st.TotalRequests});
    }
    out.Count = static_cast<int>(out.Proxies.size());
    return out;
  }
  if (in.Action == "exec") {
    // Must stay ahead of the id and code checks: a request answered from the API reference needs
    // neither a proxy nor a script.
    if (auto answer = apiReferenceAnswer(in)) return std::move(*answer);
    if (in.ID.empty()) return Fail("id required for exec");
    if (in.Code.empty()) return Fail("code required for exec");
    auto p = lookup("exec");
    if (!p) return Fail(p.error());
    auto exec = (*p)->ExecuteJavaScript(in.Code);
    if (!exec) return Fail(Wrap("failed to execute: %w", exec.error()));
    // Blocks this call until a result arrives, the queue closes or the timeout passes. The cast
    // drops any part of the timeout below a millisecond.
    auto outcome = exec->Queue->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(execTimeout_));
    // Logs an outcome as a response entry with an id of its own; ExecID links it back to the
    // execution that was sent. Both the timeout and the normal path go through it, so each leaves
    // an entry in the log.
    auto respond = [&](proxy::ExecutionResponse r) {
      r.ID = fmt::format("resp-{}", NowUnixNanos());
      r.Timestamp = std::chrono::system_clock::now();
      r.ExecID = exec->ID;
      (*p)->Logger()->LogResponse(std::move(r));
    };
    if (outcome.timedOut) {
      std::string text = fmt::format("execution timed out after {} (no response from browser)",
                                     FormatGoDuration(execTimeout_));
      respond(proxy::ExecutionResponse{.Success = false, .Error = text, .Duration = execTimeout_});
      return Fail(Error(text));
    }
    // A queue that closes without a result is reported to the caller but leaves no response entry.
    if (!outcome.result) return Fail("execution channel closed without result");
    const auto& result = *outcome.result;
    respond(proxy::ExecutionResponse{.Success = result.Error.empty(),
                                     .Result = result.Result,
                                     .Error = result.Error,
                                     .Duration = result.Duration});
    out.ExecutionID = exec->ID;
    // An error raised by the script is a normal answer, not a failed call: the caller still gets
    // the execution id, with the error in Message. Success is set only in the other branch.
    if (!result.Error.empty()) {
      out.Message = execFailedMessage(result.Error);
    } else {
      out.Success = true;
      out.Message = execSucceededMessage(result.Result, FormatGoDuration(result.Duration));
    }
    return out;
  }
  return Fail("unknown action {}. Use: start, stop, status, list, exec", Quote(in.Action));
}

// Queries, clears or summarizes the log of one proxy; an empty action means query. p stays in
// scope throughout, which keeps the proxy alive while the raw logger pointer is used.
Result<ProxyLogOutput> LegacyTools::ProxyLog(const Context&, const ProxyLogInput& in) {
  if (in.ProxyID.empty()) return Fail("proxy_id required");
  auto p = proxies_.Get(in.ProxyID);
  if (!p) return Fail("proxy not found: {}", in.ProxyID);
  auto* logger = (*p)->Logger();
  const std::string action = in.Action.empty() ? "query" : in.Action;
  ProxyLogOutput out;
  if (action == "query") {
    proxy::LogFilter filter;
    filter.Types = in.Types;
    filter.Methods = in.Methods;
    filter.URLPattern = in.URLPattern;
    filter.StatusCodes = in.StatusCodes;
    if (!in.Since.empty()) {
      // Since takes a point in time or a duration, while until below takes only an RFC 3339 time.
      // Both are then cast to the resolution of the proxy's clock; an empty string leaves that
      // bound unset.
      auto since = ParseTimeOrDuration(in.Since);
      if (!since) return Fail(Wrap("invalid since: %w", since.error()));
      filter.Since = std::chrono::time_point_cast<proxy::Time::duration>(*since);
    }
    if (!in.Until.empty()) {
      auto until = ParseRFC3339(in.Until);
      if (!until) return Fail(Wrap("invalid until: %w", until.error()));
      filter.Until = std::chrono::time_point_cast<proxy::Time::duration>(*until);
    }
    // A limit of 0 means 100. A negative limit is handed to the query as it is and skips the
    // trimming below.
    filter.Limit = in.Limit == 0 ? 100 : in.Limit;
    auto entries = logger->Query(filter);
    // Enforces the limit on whatever the query returned, keeping the entries at the front: 130
    // entries under a limit of 100 lose the last 30.
    if (filter.Limit > 0 && entries.size() > static_cast<size_t>(filter.Limit)) {
      entries.resize(static_cast<size_t>(filter.Limit));
    }
    for (const auto& e : entries) {
      out.Entries.push_back(LogEntryOutput{.Type = e.Type, .Timestamp = timeText(e.When()), .Data = logEntryData(e)});
    }
    out.Count = static_cast<int>(out.Entries.size());
    return out;
  }
  if (action == "clear") {
    logger->Clear();
    out.Success = true;
    out.Message = logsClearedMessage(in.ProxyID);
    return out;
  }
  if (action == "stats") {
    out.Stats = logger->Stats();
    return out;
  }
  return Fail("unknown action {}. Use: query, clear, stats", Quote(action));
}

// Reads or clears the page sessions of one proxy; an empty action means list. List covers active
// sessions in short form, while get looks one up by id and returns it with its resources and
// errors.
Result<CurrentPageOutput> LegacyTools::CurrentPage(const Context&, const CurrentPageInput& in) {
  if (in.ProxyID.empty()) return Fail("proxy_id required");
  auto p = proxies_.Get(in.ProxyID);
  if (!p) return Fail("proxy not found: {}", in.ProxyID);
  auto* tracker = (*p)->PageTracker();
  const std::string action = in.Action.empty() ? "list" : in.Action;
  CurrentPageOutput out;
  if (action == "list") {
    for (const auto& s : tracker->GetActiveSessions()) out.Sessions.push_back(convertPageSession(s, false));
    out.Count = static_cast<int>(out.Sessions.size());
    return out;
  }
  if (action == "get") {
    if (in.SessionID.empty()) return Fail("session_id required for get action");
    auto s = tracker->GetSession(in.SessionID);
    if (!s) return Fail("session not found: {}", in.SessionID);
    out.Session = convertPageSession(*s, true);
    return out;
  }
  if (action == "clear") {
    tracker->Clear();
    out.Success = true;
    out.Message = sessionsClearedMessage(in.ProxyID);
    return out;
  }
  return Fail("unknown action {}. Use: list, get, clear", Quote(action));
}

// The handlers capture t by reference, here and in the two functions below, so the LegacyTools
// object must outlive the server's use of these tools.
void RegisterProcessTools(mcp::Server& server, LegacyTools& t) {
  server.AddTool(mcp::MakeTool<RunInput, RunOutput>(
      std::string(kToolRun), kRunDescription, [&t](const Context& ctx, const RunInput& in) { return t.Run(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProcInput, ProcOutput>(
      std::string(kToolProc), kProcDescription,
      [&t](const Context& ctx, const ProcInput& in) { return t.Proc(ctx, in); }));
}

// Kept apart from the process tools, so a server can offer those without this form of detection.
void RegisterLegacyDetect(mcp::Server& server, LegacyTools& t) {
  server.AddTool(mcp::MakeTool<DetectInput, DetectOutput>(
      std::string(kToolDetect), kDetectDescription,
      [&t](const Context& ctx, const DetectInput& in) { return t.Detect(ctx, in); }));
}

// Adds the page, proxy and log tools, which all take proxy ids: one created through the proxy
// tool's start action is the one to pass as the proxy id to the other two.
void RegisterProxyTools(mcp::Server& server, LegacyTools& t) {
  server.AddTool(mcp::MakeTool<CurrentPageInput, CurrentPageOutput>(
      std::string(kToolCurrentPage), kCurrentPageDescriptionLegacy,
      [&t](const Context& ctx, const CurrentPageInput& in) { return t.CurrentPage(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProxyInput, ProxyOutput>(
      std::string(kToolProxy), kProxyDescriptionLegacy,
      [&t](const Context& ctx, const ProxyInput& in) { return t.Proxy(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProxyLogInput, ProxyLogOutput>(
      std::string(kToolProxyLog), kProxyLogDescriptionLegacy,
      [&t](const Context& ctx, const ProxyLogInput& in) { return t.ProxyLog(ctx, in); }));
}

}  // namespace zelk::tools
