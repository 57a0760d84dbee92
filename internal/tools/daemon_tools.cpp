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

using nlohmann::json;

std::string dictString(const json& dict, std::string_view key) {
  if (!dict.is_object()) return {};
  auto it = dict.find(key);
  return it != dict.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t dictInt(const json& dict, std::string_view key) {
  if (!dict.is_object()) return 0;
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool dictBool(const json& dict, std::string_view key) {
  if (!dict.is_object()) return false;
  auto it = dict.find(key);
  return it != dict.end() && it->is_boolean() && it->get<bool>();
}

namespace {

const json& dictList(const json& dict, std::string_view key) {
  static const json kEmpty = json::array();
  if (!dict.is_object()) return kEmpty;
  auto it = dict.find(key);
  return it != dict.end() && it->is_array() ? *it : kEmpty;
}

std::vector<std::string> stringItems(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<OJson> objectItems(const json& list) {
  std::vector<OJson> out;
  for (const auto& item : list) {
    if (item.is_object()) out.push_back(OJson::parse(item.dump()));
  }
  return out;
}

// RFC 3339 text read from the answer, written back in our form; the zero
// time when missing or unreadable.
std::string timeText(const json& dict, std::string_view key) {
  auto text = dictString(dict, key);
  if (!text.empty()) {
    if (auto t = ParseRFC3339(text)) return FormatRFC3339Nano(*t);
  }
  return FormatRFC3339Nano(kZeroTime);
}

// The path made absolute against the working directory, cleaned.
Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return Fail("failed to resolve path: {}", ErrnoError(ec.value()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("failed to get working directory: {}", ErrnoError(ec.value()));
  return cwd.string();
}

}  // namespace

PageSessionOutput convertToPageSessionOutput(const json& s) {
  PageSessionOutput out;
  out.ID = dictString(s, "id");
  out.URL = dictString(s, "url");
  out.PageTitle = dictString(s, "page_title");
  out.Active = dictBool(s, "active");
  out.HasPerformance = dictBool(s, "has_performance");
  out.ResourceCount = static_cast<int>(dictInt(s, "resource_count"));
  out.ErrorCount = static_cast<int>(dictInt(s, "error_count"));
  out.LoadTimeMs = dictInt(s, "load_time_ms");
  out.InteractionCount = static_cast<int>(dictInt(s, "interaction_count"));
  out.MutationCount = static_cast<int>(dictInt(s, "mutation_count"));
  out.StartTime = timeText(s, "start_time");
  out.LastActivity = timeText(s, "last_activity");
  out.Resources = stringItems(dictList(s, "resources"));
  out.Errors = objectItems(dictList(s, "errors"));
  out.Interactions = objectItems(dictList(s, "interactions"));
  out.Mutations = objectItems(dictList(s, "mutations"));
  return out;
}

DaemonTools::DaemonTools(daemon::AutoStartConfig config) : config_(std::move(config)) {}

DaemonTools::~DaemonTools() { Close(); }

std::string DaemonTools::SocketPath() const {
  return config_.SocketPath.empty() ? daemon::DefaultSocketPath() : config_.SocketPath;
}

Result<std::shared_ptr<daemon::Client>> DaemonTools::ensureConnected(const Context& ctx) {
  auto current = [this]() -> std::shared_ptr<daemon::Client> {
    std::lock_guard lock(mu_);
    return client_ && client_->IsConnected() ? client_ : nullptr;
  };
  if (auto client = current()) return client;
  // One connection attempt at a time: calls that arrive together share the
  // connection the first one makes rather than replacing (and cutting off)
  // each other's.
  std::lock_guard connecting(connectMu_);
  if (auto client = current()) return client;
  auto connected = daemon::EnsureDaemonRunningContext(config_, ctx);
  if (!connected) return Fail(Wrap("failed to connect to daemon: %w", connected.error()));
  std::shared_ptr<daemon::Client> fresh = std::move(*connected);
  std::shared_ptr<daemon::Client> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(client_, fresh);
  }
  if (old) (void)old->Close();
  return fresh;
}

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
    if (client_ == client) client_.reset();
  }
  (void)client->Close();
}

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
  if (!path) return Fail(path.error());
  auto answer = (*client)->Detect(*path, ctx);
  if (!answer) return Fail(requestFailed(*client, answer.error(), kToolDetect));
  DetectOutput out;
  out.Type = dictString(*answer, "type");
  out.Scripts = stringItems(dictList(*answer, "scripts"));
  out.PackageManager = dictString(*answer, "package_manager");
  return out;
}

Result<RunOutput> DaemonTools::Run(const Context& ctx, const RunInput& in) {
  auto client = ensureConnected(ctx);
  if (!client) return Fail(client.error());
  auto path = absolutePath(in.Path);
  if (!path) return Fail(path.error());
  protocol::RunConfig config;
  config.ID = in.ID;
  config.Path = *path;
  config.Mode = in.Mode.empty() ? "background" : in.Mode;
  config.ScriptName = in.ScriptName;
  config.Raw = in.Raw;
  config.Command = in.Command;
  config.Args = in.Args;
  auto answer = (*client)->Run(config, ctx);
  if (!answer) return Fail(requestFailed(*client, answer.error(), kToolRun));
  RunOutput out;
  out.ProcessID = dictString(*answer, "process_id");
  out.PID = static_cast<int>(dictInt(*answer, "pid"));
  out.Command = dictString(*answer, "command");
  out.ExitCode = static_cast<int>(dictInt(*answer, "exit_code"));
  out.State = dictString(*answer, "state");
  out.Runtime = dictString(*answer, "runtime");
  out.Stdout = dictString(*answer, "stdout");
  out.Stderr = dictString(*answer, "stderr");
  return out;
}

Result<ProcOutput> DaemonTools::Proc(const Context& ctx, const ProcInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  const auto& client = *connected;
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolProc)); };
  ProcOutput out;
  if (in.Action == "list") {
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    auto answer = client->ProcList(protocol::DirectoryFilter{*dir, in.Global}, ctx);
    if (!answer) return refused(answer.error());
    out.Count = static_cast<int>(dictInt(*answer, "count"));
    out.Directory = dictString(*answer, "directory");
    out.Global = dictBool(*answer, "global");
    for (const auto& item : dictList(*answer, "processes")) {
      if (!item.is_object()) continue;
      out.Processes.push_back(ProcEntry{dictString(item, "id"), dictString(item, "command"),
                                        dictString(item, "state"), dictString(item, "summary"),
                                        dictString(item, "runtime"), dictString(item, "project_path")});
    }
    return out;
  }
  if (in.Action == "stop") {
    if (in.ProcessID.empty()) return Fail("process_id required for stop");
    auto answer = client->ProcStop(in.ProcessID, in.Force, ctx);
    if (!answer) return refused(answer.error());
    out.ProcessID = dictString(*answer, "process_id");
    out.State = dictString(*answer, "state");
    out.Success = dictBool(*answer, "success");
    return out;
  }
  if (in.Action == "output") {
    if (in.ProcessID.empty()) return Fail("process_id required for output");
    protocol::OutputFilter filter{in.Stream, in.Tail, in.Head, in.Grep, in.GrepV};
    auto text = client->ProcOutput(in.ProcessID, filter, ctx);
    if (!text) return refused(text.error());
    out.ProcessID = in.ProcessID;
    out.Output = std::move(*text);
    return out;
  }
  if (in.Action == "status") {
    if (in.ProcessID.empty()) return Fail("process_id required for status");
    auto answer = client->ProcStatus(in.ProcessID, ctx);
    if (!answer) return refused(answer.error());
    out.ProcessID = dictString(*answer, "process_id");
    out.State = dictString(*answer, "state");
    out.Summary = dictString(*answer, "summary");
    out.ExitCode = static_cast<int>(dictInt(*answer, "exit_code"));
    out.Runtime = dictString(*answer, "runtime");
    return out;
  }
  if (in.Action == "cleanup_port") {
    if (in.Port < 1 || in.Port > 65535) return Fail("valid port number required (1-65535)");
    auto answer = client->ProcCleanupPort(in.Port, ctx);
    if (!answer) return refused(answer.error());
    out.Success = dictBool(*answer, "success");
    for (const auto& item : dictList(*answer, "killed_pids")) {
      if (item.is_number()) out.KilledPIDs.push_back(item.get<int>());
    }
    out.Message = out.KilledPIDs.empty()
                      ? fmt::format("No processes found listening on port {}", in.Port)
                      : fmt::format("Killed {} process(es) on port {}", out.KilledPIDs.size(), in.Port);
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
    if (auto answer = apiReferenceAnswer(in)) return std::move(*answer);
    if (in.ID.empty()) return Fail("id required for exec");
    if (in.Code.empty()) return Fail("code required for exec");
    auto answer = client->ProxyExec(in.ID, in.Code, ctx);
    if (!answer) return refused(answer.error());
    out.ExecutionID = dictString(*answer, "execution_id");
    if (dictBool(*answer, "success")) {
      out.Success = true;
      out.Message = fmt::format("JavaScript executed successfully.\nResult: {}\nDuration: {}",
                                dictString(*answer, "result"), dictString(*answer, "duration"));
    } else {
      out.Message = fmt::format("JavaScript execution failed: {}", dictString(*answer, "error"));
    }
    return out;
  }
  if (in.Action == "list") {
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    auto answer = client->ProxyList(protocol::DirectoryFilter{*dir, in.Global}, ctx);
    if (!answer) return refused(answer.error());
    out.Count = static_cast<int>(dictInt(*answer, "count"));
    out.Directory = dictString(*answer, "directory");
    out.Global = dictBool(*answer, "global");
    for (const auto& item : dictList(*answer, "proxies")) {
      if (!item.is_object()) continue;
      out.Proxies.push_back(ProxyEntry{dictString(item, "id"), dictString(item, "target_url"),
                                       dictString(item, "listen_addr"), dictString(item, "path"),
                                       dictBool(item, "running"), dictString(item, "uptime"),
                                       dictInt(item, "total_requests")});
    }
    return out;
  }
  if (in.Action == "stop") {
    if (in.ID.empty()) return Fail("id required for stop");
    if (auto r = client->ProxyStop(in.ID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = fmt::format("Proxy {} stopped", in.ID);
    return out;
  }
  if (in.Action == "start") {
    if (in.ID.empty()) return Fail("id required for start");
    if (in.TargetURL.empty()) return Fail("target_url required for start");
    auto dir = workingDirectory();
    if (!dir) return Fail(dir.error());
    auto answer = client->ProxyStart(in.ID, in.TargetURL, in.Port == 0 ? -1 : in.Port, in.MaxLogSize, *dir, ctx);
    if (!answer) return refused(answer.error());
    out.ID = dictString(*answer, "id");
    out.TargetURL = dictString(*answer, "target_url");
    out.ListenAddr = dictString(*answer, "listen_addr");
    // The daemon reports the listener's real address ("127.0.0.1:8080",
    // "[::]:8080"); the browser goes to localhost on its port.
    auto colon = out.ListenAddr.rfind(':');
    out.Message = fmt::format("Proxy started. Access at http://localhost{}",
                              colon == std::string::npos ? out.ListenAddr : out.ListenAddr.substr(colon));
    return out;
  }
  if (in.Action == "toast") {
    if (in.ID.empty()) return Fail("id required for toast");
    if (in.ToastMessage.empty()) return Fail("toast_message required for toast");
    protocol::ToastConfig toast{in.ToastType.empty() ? "info" : in.ToastType, in.ToastTitle, in.ToastMessage,
                                in.ToastDuration};
    auto answer = client->ProxyToast(in.ID, toast, ctx);
    if (!answer) return refused(answer.error());
    out.Success = dictBool(*answer, "success");
    out.Message = fmt::format("Toast sent to {} connected client(s)", dictInt(*answer, "sent_count"));
    return out;
  }
  if (in.Action == "status") {
    if (in.ID.empty()) return Fail("id required for status");
    auto answer = client->ProxyStatus(in.ID, ctx);
    if (!answer) return refused(answer.error());
    out.ID = dictString(*answer, "id");
    out.TargetURL = dictString(*answer, "target_url");
    out.ListenAddr = dictString(*answer, "listen_addr");
    out.Running = dictBool(*answer, "running");
    out.Uptime = dictString(*answer, "uptime");
    out.TotalRequests = dictInt(*answer, "total_requests");
    if (auto it = answer->find("log_stats"); it != answer->end() && it->is_object()) {
      out.LogStats = ToJson(LogStatsOutput{dictInt(*it, "total_entries"), dictInt(*it, "available_entries"),
                                           dictInt(*it, "max_size"), dictInt(*it, "dropped")});
    }
    return out;
  }
  return Fail("unknown action {}", Quote(in.Action));
}

Result<ProxyLogOutput> DaemonTools::ProxyLog(const Context& ctx, const ProxyLogInput& in) {
  auto connected = ensureConnected(ctx);
  if (!connected) return Fail(connected.error());
  const auto& client = *connected;
  auto refused = [&](const Error& err) { return Fail(requestFailed(client, err, kToolProxyLog)); };
  if (in.ProxyID.empty()) return Fail("proxy_id required");
  std::string action = in.Action.empty() ? "query" : in.Action;
  ProxyLogOutput out;
  if (action == "query") {
    protocol::LogQueryFilter filter{in.Types, in.Methods, in.URLPattern, in.StatusCodes,
                                    in.Since, in.Until,   in.Limit};
    auto answer = client->ProxyLogQuery(in.ProxyID, filter, ctx);
    if (!answer) return refused(answer.error());
    out.Count = static_cast<int>(dictInt(*answer, "count"));
    for (const auto& item : dictList(*answer, "entries")) {
      if (!item.is_object()) continue;
      LogEntryOutput entry;
      entry.Type = dictString(item, "type");
      if (auto it = item.find("data"); it != item.end() && it->is_object()) entry.Data = OJson::parse(it->dump());
      entry.Timestamp = timeText(item, "timestamp");
      out.Entries.push_back(std::move(entry));
    }
    return out;
  }
  if (action == "clear") {
    if (auto r = client->ProxyLogClear(in.ProxyID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = fmt::format("Logs cleared for proxy {}", in.ProxyID);
    return out;
  }
  if (action == "stats") {
    auto answer = client->ProxyLogStats(in.ProxyID, ctx);
    if (!answer) return refused(answer.error());
    out.Stats = ToJson(LogStatsOutput{dictInt(*answer, "total_entries"), dictInt(*answer, "available_entries"),
                                      dictInt(*answer, "max_size"), dictInt(*answer, "dropped")});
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
  std::string action = in.Action.empty() ? "list" : in.Action;
  CurrentPageOutput out;
  if (action == "list") {
    auto answer = client->CurrentPageList(in.ProxyID, ctx);
    if (!answer) return refused(answer.error());
    for (const auto& item : dictList(*answer, "sessions")) {
      if (item.is_object()) out.Sessions.push_back(convertToPageSessionOutput(item));
    }
    out.Count = static_cast<int>(dictInt(*answer, "count"));
    return out;
  }
  if (action == "get") {
    if (in.SessionID.empty()) return Fail("session_id required for get");
    auto answer = client->CurrentPageGet(in.ProxyID, in.SessionID, ctx);
    if (!answer) return refused(answer.error());
    out.Session = ToJson(convertToPageSessionOutput(*answer));
    return out;
  }
  if (action == "clear") {
    if (auto r = client->CurrentPageClear(in.ProxyID, ctx); !r) return refused(r.error());
    out.Success = true;
    out.Message = fmt::format("Page sessions cleared for proxy {}", in.ProxyID);
    return out;
  }
  return Fail("unknown action {}", Quote(action));
}

void RegisterDaemonTools(mcp::Server& server, DaemonTools& dt) {
  server.AddTool(NewTool<DetectInput, DetectOutput>(
      kToolDetect, kDetectDescription, [&dt](const Context& ctx, const DetectInput& in) { return dt.Detect(ctx, in); }));
  server.AddTool(NewTool<RunInput, RunOutput>(kToolRun, kRunDescription,
                                              [&dt](const Context& ctx, const RunInput& in) { return dt.Run(ctx, in); }));
  server.AddTool(NewTool<ProcInput, ProcOutput>(
      kToolProc, kProcDescription, [&dt](const Context& ctx, const ProcInput& in) { return dt.Proc(ctx, in); }));
  server.AddTool(NewTool<ProxyInput, ProxyOutput>(
      kToolProxy, kProxyDescription, [&dt](const Context& ctx, const ProxyInput& in) { return dt.Proxy(ctx, in); }));
  server.AddTool(NewTool<ProxyLogInput, ProxyLogOutput>(
      kToolProxyLog, kProxyLogDescription,
      [&dt](const Context& ctx, const ProxyLogInput& in) { return dt.ProxyLog(ctx, in); }));
  server.AddTool(NewTool<CurrentPageInput, CurrentPageOutput>(
      kToolCurrentPage, kCurrentPageDescription,
      [&dt](const Context& ctx, const CurrentPageInput& in) { return dt.CurrentPage(ctx, in); }));
}

}  // namespace zelk::tools
