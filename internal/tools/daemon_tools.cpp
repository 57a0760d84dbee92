/*
 * Carries out the tool calls that go to the background daemon. A handler first gets a client from
 * ensureConnected, then checks its arguments, sends at most one request and copies the answer
 * field by field into its output record. Since connecting comes first, a bad argument is reported
 * only after a daemon has been reached. Failed requests go through requestFailed, which decides
 * whether the connection is kept and words the error. The handlers share only the client_ slot:
 * mu_ guards it for short reads and swaps, and connectMu_, taken before mu_ where both are held,
 * admits one connecting caller at a time.
 */
#include "internal/tools/daemon_tools.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/socket.h"
#include "internal/tools/reference.h"

namespace zelk::tools {

namespace {

// Our RFC 3339 form of a time from the daemon's answer.
std::string timeText(SysTime t) { return FormatRFC3339Nano(t); }

// Works for record types that ToJson accepts. The order is kept, and an empty list gives an empty
// list.
template <typename R>
std::vector<JsonObject> objectItems(const std::vector<R>& records) {
  std::vector<JsonObject> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

// The path made absolute against the working directory, cleaned.
Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  // An empty path stands for the current directory. Resolving it here matters because the daemon
  // is another process, whose working directory need not be the same. The path does not have to
  // exist.
  auto abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return Fail("failed to resolve path: {}", ErrnoError(ec.value()));
  // Normalising works on the text alone and follows no symlinks. It can leave a trailing slash,
  // which the loop below cuts: "/a/b/../c/" becomes "/a/c/" and then "/a/c". The size check keeps
  // the root "/" from becoming empty.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Shared by the proxy status and the proxylog stats, so both report the same four numbers.
LogStatsOutput logStatsOutput(const protocol::LogStatsReply& st) {
  return {.TotalEntries = st.TotalEntries,
          .AvailableEntries = st.AvailableEntries,
          .MaxSize = st.MaxSize,
          .Dropped = st.Dropped};
}

// The directory of this process, sent along with the list requests and with proxy start. The
// error_code form of current_path reports failure, for instance when the directory was deleted, as
// an error value and not as an exception.
Result<std::string> workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("failed to get working directory: {}", ErrnoError(ec.value()));
  return cwd.string();
}

}  // namespace

// Serves both the list and the get action of CurrentPage. The detail lists are optional in the
// answer; one that is absent leaves an empty list, so the output does not tell "not sent" from
// "none".
PageSessionOutput convertToPageSessionOutput(const protocol::PageSessionReply& s) {
  PageSessionOutput out;
  out.ID = s.ID;
  out.URL = s.URL;
  out.PageTitle = s.PageTitle;
  out.Active = s.Active;
  out.HasPerformance = s.HasPerformance;
  out.ResourceCount = static_cast<int>(s.ResourceCount);
  out.ErrorCount = static_cast<int>(s.ErrorCount);
  // A load time the daemon left out is reported as 0.
  out.LoadTimeMs = s.LoadTimeMs.value_or(0);
  out.InteractionCount = static_cast<int>(s.InteractionCount);
  out.MutationCount = static_cast<int>(s.MutationCount);
  out.StartTime = timeText(s.StartTime);
  out.LastActivity = timeText(s.LastActivity);
  if (s.Resources) out.Resources = *s.Resources;
  if (s.Errors) out.Errors = objectItems(*s.Errors);
  if (s.Interactions) out.Interactions = objectItems(*s.Interactions);
  if (s.Mutations) out.Mutations = objectItems(*s.Mutations);
  return out;
}

DaemonTools::DaemonTools(daemon::AutoStartConfig config) : config_(std::move(config)) {}

// Close does nothing on an empty slot, so an earlier explicit Close does no harm here.
DaemonTools::~DaemonTools() { Close(); }

std::string DaemonTools::SocketPath() const {
  return daemon::SocketPathOrDefault(config_.SocketPath);
}

// Looks in the slot, then takes connectMu_, looks again and only then connects. The usual call,
// with a live connection, takes just mu_ for a moment and never waits for another call's
// connection attempt.
Result<std::shared_ptr<daemon::Client>> DaemonTools::ensureConnected(const Context& ctx) {
  // Returns its own shared pointer, copied under mu_, or null when the slot is empty or its client
  // reports the connection as lost.
  auto current = [this]() -> std::shared_ptr<daemon::Client> {
    std::lock_guard lock(mu_);
    return client_ && client_->IsConnected() ? client_ : nullptr;
  };
  if (auto client = current()) return client;
  // One connection attempt at a time: calls that arrive together share the
  // connection the first one makes rather than replacing (and cutting off)
  // each other's.
  std::lock_guard connecting(connectMu_);
  // The caller that held connectMu_ before may have filled the slot while this one waited. Without
  // the second look, the waiting call would connect again and close the client just handed out.
  if (auto client = current()) return client;
  // Runs with connectMu_ held but not mu_, so Close and dropClient need not wait while a daemon
  // starts up.
  auto connected = daemon::EnsureDaemonRunningContext(config_, ctx);
  if (!connected) return Fail(Wrap("failed to connect to daemon: %w", connected.error()));
  std::shared_ptr<daemon::Client> fresh = std::move(*connected);
  std::shared_ptr<daemon::Client> old;
  {
    std::lock_guard lock(mu_);
    // Only this function puts a client into the slot, and it does so under connectMu_. So old is
    // either null or the client that was found disconnected above, not one that another call has
    // just made.
    old = std::exchange(client_, fresh);
  }
  // Closed after mu_ is released, so the lock does not cover the closing. The result is dropped
  // because the old connection is being given up anyway.
  if (old) (void)old->Close();
  return fresh;
}

// Takes the client out of the slot under mu_ and closes it afterwards. It does not take
// connectMu_, so a connection attempt already under way can still fill the slot after Close has
// returned.
void DaemonTools::Close() {
  std::shared_ptr<daemon::Client> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) (void)old->Close();
}

void DaemonTools::dropClient(const std::shared_ptr<daemon::Client>& client) {
  {
    std::lock_guard lock(mu_);
    // The comparison protects a newer connection. Say two calls fail on the same client: the first
    // drops it, a third call connects again, and the second one's drop then finds a different
    // client in the slot and must leave it there.
    if (client_ == client) client_.reset();
  }
  (void)client->Close();
}

// The failed request is not sent again; the caller gets the error, and the reconnecting is left to
// the next ensureConnected.
Error DaemonTools::requestFailed(const std::shared_ptr<daemon::Client>& client, const Error& err,
                                 std::string_view toolName) {
  // A refusal leaves the connection usable; anything else may have broken
  // it, and the client does not notice that by itself.
  if (!Is(err, daemon::ErrServerError) && !Is(err, daemon::ErrInvalidArgument)) dropClient(client);
  return formatDaemonError(err, toolName);
}

Result<DetectOutput> DaemonTools::Detect(const Context& ctx, const DetectInput& in) {
  auto client = ensureConnected(ctx);
  if (!client) return Fail(client.error());
  auto path = absolutePath(in.Path);
  // A path that cannot be resolved is a local failure, so it bypasses requestFailed and the
  // connection stays.
  if (!path) return Fail(path.error());
  auto answer = (*client)->Detect(*path, ctx);
  if (!answer) return Fail(requestFailed(*client, answer.error(), kToolDetect));
  DetectOutput out;
  out.Type = answer->Type;
  out.Scripts = answer->Scripts;
  out.PackageManager = answer->PackageManager;
  return out;
}

// Fills in the path and the mode; the other request fields are passed on as they came. A daemon
// refusal comes back worded for the run tool.
Result<RunOutput> DaemonTools::Run(const Context& ctx, const RunInput& in) {
  auto client = ensureConnected(ctx);
  if (!client) return Fail(client.error());
  auto path = absolutePath(in.Path);
  if (!path) return Fail(path.error());
  protocol::RunConfig config;
  config.ID = in.ID;
  config.Path = *path;
  // The default is written into the request here, so the daemon gets "background" and not an empty
  // mode.
  config.Mode = in.Mode.empty() ? "background" : in.Mode;
  config.ScriptName = in.ScriptName;
  config.Raw = in.Raw;
  config.Command = in.Command;
  config.Args = in.Args;
  auto answer = (*client)->Run(config, ctx);
  if (!answer) return Fail(requestFailed(*client, answer.error(), kToolRun));
  RunOutput out;
  out.ProcessID = answer->ProcessID;
  out.PID = answer->PID;
  out.Command = answer->Command;
  // A missing exit code becomes 0, the same number as a successful exit, so read it together with
  // State. Missing stdout and stderr likewise become empty strings.
  out.ExitCode = answer->ExitCode.value_or(0);
  out.State = answer->State;
  out.Runtime = answer->Runtime;
  out.Stdout = answer->Stdout.value_or("");
  out.Stderr = answer->Stderr.value_or("");
  return out;
}

Result<ProcOutput> DaemonTools::Proc(const Context& ctx, const ProcInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  // Refers into connected, which lives until the method returns, so the client stays alive even if
  // another call clears the slot meanwhile.
  const auto& client = *connected;
  // Joins this call's client and tool name to the shared failure handling. Use it for errors from
  // requests only; argument errors return Fail directly, as they say nothing about the connection.
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolProc)); };
  ProcOutput out;
  if (in.Action == "list") {
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    // The directory is sent even when Global is set.
    auto answer = client->ProcList(protocol::DirectoryFilter{*dir, in.Global}, ctx);
    if (!answer) return refused(answer.error());
    // Taken from the daemon's answer, not counted from the entries copied below.
    out.Count = static_cast<int>(answer->Count);
    out.Directory = answer->Directory;
    out.Global = answer->Global;
    for (const auto& p : answer->Processes) {
      out.Processes.push_back(ProcEntry{p.ID, p.Command, p.State, p.Summary, p.Runtime, p.ProjectPath});
    }
    return out;
  }
  if (in.Action == "stop") {
    if (in.ProcessID.empty()) return Fail("process_id required for stop");
    auto answer = client->ProcStop(in.ProcessID, in.Force, ctx);
    if (!answer) return refused(answer.error());
    out.ProcessID = answer->ProcessID;
    out.State = answer->State;
    out.Success = answer->Success;
    return out;
  }
  if (in.Action == "output") {
    if (in.ProcessID.empty()) return Fail("process_id required for output");
    // The values are matched to the filter's fields by position, so this order has to follow the
    // struct's declaration.
    protocol::OutputFilter filter{in.Stream, in.Tail, in.Head, in.Grep, in.GrepV};
    auto text = client->ProcOutput(in.ProcessID, filter, ctx);
    if (!text) return refused(text.error());
    // This answer is plain text without an id, so the id is echoed from the request.
    out.ProcessID = in.ProcessID;
    out.Output = std::move(*text);
    return out;
  }
  if (in.Action == "status") {
    if (in.ProcessID.empty()) return Fail("process_id required for status");
    auto answer = client->ProcStatus(in.ProcessID, ctx);
    if (!answer) return refused(answer.error());
    out.ProcessID = answer->ProcessID;
    out.State = answer->State;
    out.Summary = answer->Summary;
    out.ExitCode = answer->ExitCode;
    out.Runtime = answer->Runtime;
    return out;
  }
  if (in.Action == "cleanup_port") {
    // Checked before anything is sent; 0 and 70000 are both refused here.
    if (in.Port < 1 || in.Port > 65535) return Fail("valid port number required (1-65535)");
    auto answer = client->ProcCleanupPort(in.Port, ctx);
    if (!answer) return refused(answer.error());
    out.Success = answer->Success;
    if (answer->KilledPIDs) out.KilledPIDs = *answer->KilledPIDs;
    // The message follows the number of PIDs copied above, and an absent list counts as none. With
    // PIDs 12 and 13 on port 3000 it reads "Killed 2 process(es) on port 3000".
    out.Message = cleanupPortMessage(out.KilledPIDs.size(), in.Port);
    return out;
  }
  return Fail("unknown action {}", Quote(in.Action));
}

Result<ProxyOutput> DaemonTools::Proxy(const Context& ctx, const ProxyInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  const auto& client = *connected;
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolProxy)); };
  ProxyOutput out;
  if (in.Action == "exec") {
    // Has to come before the id and code checks, since help and describe need neither. When the
    // input asks for neither of them, there is no answer here and the code is executed as usual.
    if (auto answer = apiReferenceAnswer(in)) return std::move(*answer);
    if (in.ID.empty()) return Fail("id required for exec");
    if (in.Code.empty()) return Fail("code required for exec");
    auto answer = client->ProxyExec(in.ID, in.Code, ctx);
    if (!answer) return refused(answer.error());
    out.ExecutionID = answer->ExecutionID;
    // Code that fails in the page is still a successful tool call: Success stays unset and the
    // message carries the error. Only a failed request returns through refused.
    if (answer->Success) {
      out.Success = true;
      out.Message = execSucceededMessage(answer->Result, answer->Duration);
    } else {
      out.Message = execFailedMessage(answer->Error);
    }
    return out;
  }
  if (in.Action == "list") {
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    auto answer = client->ProxyList(protocol::DirectoryFilter{*dir, in.Global}, ctx);
    if (!answer) return refused(answer.error());
    out.Count = static_cast<int>(answer->Count);
    out.Directory = answer->Directory;
    out.Global = answer->Global;
    for (const auto& p : answer->Proxies) {
      out.Proxies.push_back(ProxyEntry{p.ID, p.TargetURL, p.ListenAddr, p.Path, p.Running, p.Uptime, p.TotalRequests});
    }
    return out;
  }
  if (in.Action == "stop") {
    if (in.ID.empty()) return Fail("id required for stop");
    if (auto r = client->ProxyStop(in.ID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = proxyStoppedMessage(in.ID);
    return out;
  }
  if (in.Action == "start") {
    if (in.ID.empty()) return Fail("id required for start");
    if (in.TargetURL.empty()) return Fail("target_url required for start");
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    // Port 0 goes out as -1 and other values go out unchanged, so read the port in use from the
    // listen address in the answer.
    auto answer = client->ProxyStart(in.ID, in.TargetURL, in.Port == 0 ? -1 : in.Port, in.MaxLogSize, *dir, ctx);
    if (!answer) return refused(answer.error());
    out.ID = answer->ID;
    out.TargetURL = answer->TargetURL;
    out.ListenAddr = answer->ListenAddr;
    // The daemon reports the listener's real address ("127.0.0.1:8080",
    // "[::]:8080").
    out.Message = proxyStartedMessage(out.ListenAddr);
    return out;
  }
  if (in.Action == "toast") {
    if (in.ID.empty()) return Fail("id required for toast");
    if (in.ToastMessage.empty()) return Fail("toast_message required for toast");
    // Positional as well: type, title, message, duration. Only the type gets a default.
    protocol::ToastConfig toast{in.ToastType.empty() ? "info" : in.ToastType, in.ToastTitle, in.ToastMessage,
                                in.ToastDuration};
    auto answer = client->ProxyToast(in.ID, toast, ctx);
    if (!answer) return refused(answer.error());
    // The daemon's own verdict, independent of the count in the message, which may be 0.
    out.Success = answer->Success;
    out.Message = fmt::format("Toast sent to {} connected client(s)", answer->SentCount);
    return out;
  }
  if (in.Action == "status") {
    if (in.ID.empty()) return Fail("id required for status");
    auto answer = client->ProxyStatus(in.ID, ctx);
    if (!answer) return refused(answer.error());
    out.ID = answer->ID;
    out.TargetURL = answer->TargetURL;
    out.ListenAddr = answer->ListenAddr;
    out.Running = answer->Running;
    out.Uptime = answer->Uptime;
    out.TotalRequests = answer->TotalRequests;
    out.LogStats = logStatsOutput(answer->LogStats);
    return out;
  }
  return Fail("unknown action {}", Quote(in.Action));
}

Result<ProxyLogOutput> DaemonTools::ProxyLog(const Context& ctx, const ProxyLogInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  const auto& client = *connected;
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolProxyLog)); };
  // Checked before the action, so a call lacking an id is told so even when its action is unknown
  // too.
  if (in.ProxyID.empty()) return Fail("proxy_id required");
  std::string action = in.Action.empty() ? "query" : in.Action;
  ProxyLogOutput out;
  if (action == "query") {
    // Filled by position, so the order has to match the filter's declaration.
    protocol::LogQueryFilter filter{in.Types, in.Methods, in.URLPattern, in.StatusCodes,
                                    in.Since, in.Until,   in.Limit};
    auto answer = client->ProxyLogQuery(in.ProxyID, filter, ctx);
    if (!answer) return refused(answer.error());
    out.Count = static_cast<int>(answer->Count);
    for (const auto& e : answer->Entries) {
      LogEntryOutput entry;
      entry.Type = e.Type;
      // Data that is not a JSON object is left out, but its entry is still listed with type and
      // time.
      if (e.Data.is_object()) entry.Data = e.Data;
      // An entry without a timestamp gets the text of kZeroTime, so the field is filled for every
      // entry.
      entry.Timestamp = timeText(e.Timestamp.value_or(kZeroTime));
      out.Entries.push_back(std::move(entry));
    }
    return out;
  }
  if (action == "clear") {
    if (auto r = client->ProxyLogClear(in.ProxyID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = logsClearedMessage(in.ProxyID);
    return out;
  }
  if (action == "stats") {
    auto answer = client->ProxyLogStats(in.ProxyID, ctx);
    if (!answer) return refused(answer.error());
    out.Stats = logStatsOutput(*answer);
    return out;
  }
  return Fail("unknown action {}", Quote(action));
}

Result<CurrentPageOutput> DaemonTools::CurrentPage(const Context& ctx, const CurrentPageInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  const auto& client = *connected;
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolCurrentPage)); };
  if (in.ProxyID.empty()) return Fail("proxy_id required");
  // An empty action lists the sessions. The effective action, not the raw input, is what the final
  // error quotes.
  std::string action = in.Action.empty() ? "list" : in.Action;
  CurrentPageOutput out;
  if (action == "list") {
    auto answer = client->CurrentPageList(in.ProxyID, ctx);
    if (!answer) return refused(answer.error());
    for (const auto& session : answer->Sessions) out.Sessions.push_back(convertToPageSessionOutput(session));
    out.Count = static_cast<int>(answer->Count);
    return out;
  }
  if (action == "get") {
    // Only get needs a session id; list and clear work on the whole proxy.
    if (in.SessionID.empty()) return Fail("session_id required for get");
    auto answer = client->CurrentPageGet(in.ProxyID, in.SessionID, ctx);
    if (!answer) return refused(answer.error());
    out.Session = convertToPageSessionOutput(*answer);
    return out;
  }
  if (action == "clear") {
    if (auto r = client->CurrentPageClear(in.ProxyID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = sessionsClearedMessage(in.ProxyID);
    return out;
  }
  return Fail("unknown action {}", Quote(action));
}

void RegisterDaemonTools(mcp::Server& server, DaemonTools& dt) {
  // The template arguments must match the input and output types of the method the handler calls.
  // All six handlers refer to the same dt, which is how they come to share one connection.
  server.AddTool(mcp::MakeTool<DetectInput, DetectOutput>(
      std::string(kToolDetect), kDetectDescription,
      [&dt](const Context& ctx, const DetectInput& in) { return dt.Detect(ctx, in); }));
  server.AddTool(mcp::MakeTool<RunInput, RunOutput>(
      std::string(kToolRun), kRunDescription, [&dt](const Context& ctx, const RunInput& in) { return dt.Run(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProcInput, ProcOutput>(
      std::string(kToolProc), kProcDescription,
      [&dt](const Context& ctx, const ProcInput& in) { return dt.Proc(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProxyInput, ProxyOutput>(
      std::string(kToolProxy), kProxyDescription,
      [&dt](const Context& ctx, const ProxyInput& in) { return dt.Proxy(ctx, in); }));
  server.AddTool(mcp::MakeTool<ProxyLogInput, ProxyLogOutput>(
      std::string(kToolProxyLog), kProxyLogDescription,
      [&dt](const Context& ctx, const ProxyLogInput& in) { return dt.ProxyLog(ctx, in); }));
  server.AddTool(mcp::MakeTool<CurrentPageInput, CurrentPageOutput>(
      std::string(kToolCurrentPage), kCurrentPageDescription,
      [&dt](const Context& ctx, const CurrentPageInput& in) { return dt.CurrentPage(ctx, in); }));
}

}  // namespace zelk::tools
