// What an AI assistant sees of zelk's MCP tools: their names, description
// texts, input and output records (one field table each, giving the JSON
// keys, their order, the omission rules and the published schemas), and the
// helpers that turn daemon refusals into the one-text error results the
// assistant reads. The handlers live in daemon_tools.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/daemon.h"
#include "internal/mcp/server.h"
#include "internal/protocol/records.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::tools {

using OJson = nlohmann::ordered_json;

// Tool names.
inline constexpr std::string_view kToolDetect = "detect";
inline constexpr std::string_view kToolRun = "run";
inline constexpr std::string_view kToolProc = "proc";
inline constexpr std::string_view kToolProxy = "proxy";
inline constexpr std::string_view kToolProxyLog = "proxylog";
inline constexpr std::string_view kToolCurrentPage = "currentpage";
inline constexpr std::string_view kToolDaemon = "daemon";

// Description texts (daemon mode where the modes differ).
extern const std::string kDetectDescription;
// These strings are built during start-up in another translation unit, and C++ gives no order
// between such units. Code that runs inside some other static object's initialiser must not read
// them, since it may find a string that is not constructed yet. Reading them once main has begun
// is fine.
extern const std::string kRunDescription;
extern const std::string kProcDescription;
extern const std::string kProxyDescription;
extern const std::string kProxyLogDescription;
extern const std::string kCurrentPageDescription;
extern const std::string kDaemonDescription;
// Legacy mode's texts where they differ (no toast action; fewer log kinds;
// no interaction and mutation history).
extern const std::string kProxyDescriptionLegacy;
// Only proxy, proxylog and currentpage have a second text; detect, run, proc and daemon use one
// text for both modes. An edit to one of the three daemon-mode texts therefore needs a look at its
// legacy twin, because nothing ties the two together.
extern const std::string kProxyLogDescriptionLegacy;
extern const std::string kCurrentPageDescriptionLegacy;

// ---- Input records: every key optional unless the field table says not.

struct DetectInput {
  // A plain string has no state for "not given", so once decoded an omitted path and an empty one
  // look the same. The default named in the key's description has to be applied to both.
  std::string Path;
  // kFields has to stay below the members it names. A static member's initialiser sees only what
  // the class has declared so far, so moving the table above Path would not compile. The same
  // holds for the other records here.
  static constexpr auto kFields =
      std::make_tuple(Field("path", &DetectInput::Path, kOmitEmpty, "Directory path (defaults to current dir)"));
};

// "background", "foreground" or "foreground-raw"; the daemon validates it.
using RunMode = std::string;

// One record serves two ways of starting a process: by script_name, or with raw set by command and
// args. Which keys are needed depends on raw, so the schema requires none of the seven, and even
// an empty object passes validation. A missing script or command must be caught after that step.
struct RunInput {
  std::string Path;
  std::string ScriptName;
  bool Raw = false;
  std::string Command;
  // The meaning of the list depends on Raw: extra arguments behind those of the script, or the
  // whole argument list of Command.
  std::vector<std::string> Args;
  std::string ID;
  RunMode Mode;
  static constexpr auto kFields = std::make_tuple(
      Field("path", &RunInput::Path, kOmitEmpty, "Project directory (defaults to current dir)"),
      Field("script_name", &RunInput::ScriptName, kOmitEmpty, "Script name from detect (e.g. test, lint, build)"),
      Field("raw", &RunInput::Raw, kOmitEmpty, "Raw mode: use command and args directly"),
      Field("command", &RunInput::Command, kOmitEmpty, "Raw mode: executable to run"),
      Field("args", &RunInput::Args, kOmitEmpty, "Extra args (appended in script mode, used directly in raw mode)"),
      Field("id", &RunInput::ID, kOmitEmpty, "Process ID (auto-generated if empty)"),
      Field("mode", &RunInput::Mode, kOmitEmpty, "Execution mode: background (default), foreground, foreground-raw"));
};

// One flat record carries the arguments of all five actions. What an action needs, such as
// process_id for stop or port for cleanup_port, cannot be put in a single list of required keys,
// so the schema insists on action alone and the rest is left to whoever carries the action out.
struct ProcInput {
  std::string Action;
  std::string ProcessID;
  std::string Stream;
  // Zero means "no limit asked for" in both Tail and Head. A caller who sends 0 cannot be told
  // from one who leaves the key out.
  int Tail = 0;
  int Head = 0;
  std::string Grep;
  bool GrepV = false;
  bool Force = false;
  int Port = 0;
  bool Global = false;
  // The bare false in the third place turns omission off for action, which is what makes it a
  // required key: the schema lists action, and no kOmitEmpty key, under "required". Changing that
  // flag changes what callers must send, not just how the record is written.
  static constexpr auto kFields = std::make_tuple(
      Field("action", &ProcInput::Action, false, "Action: status, output, stop, list, cleanup_port"),
      Field("process_id", &ProcInput::ProcessID, kOmitEmpty, "Process ID (required for status/output/stop)"),
      Field("stream", &ProcInput::Stream, kOmitEmpty, "stdout, stderr, or combined (default)"),
      Field("tail", &ProcInput::Tail, kOmitEmpty, "Last N lines only"),
      Field("head", &ProcInput::Head, kOmitEmpty, "First N lines only"),
      Field("grep", &ProcInput::Grep, kOmitEmpty, "Filter lines matching regex pattern"),
      Field("grep_v", &ProcInput::GrepV, kOmitEmpty, "Invert grep (exclude matching lines)"),
      Field("force", &ProcInput::Force, kOmitEmpty, "For stop: force kill immediately"),
      Field("port", &ProcInput::Port, kOmitEmpty, "Port number (required for cleanup_port)"),
      Field("global", &ProcInput::Global, kOmitEmpty,
            "For list: include processes from all directories (default: false)"));
};

// As with ProcInput, the arguments of all actions share one record and only action is required by
// the schema. Keys that belong to another action still pass validation, for example toast_title
// sent along with list.
struct ProxyInput {
  std::string Action;
  std::string ID;
  std::string TargetURL;
  // Zero stands for "choose for me", which by the key's description means a port hashed from the
  // target URL, so the same URL leads to the same default port. A literal 0 in the request has the
  // same effect as no key.
  int Port = 0;
  int MaxLogSize = 0;
  std::string Code;
  bool Global = false;
  // Help and Describe turn an exec call into a request for documentation, so such a call needs no
  // Code. This is one more reason why code cannot be a required key.
  bool Help = false;
  std::string Describe;
  std::string ToastType;
  std::string ToastTitle;
  std::string ToastMessage;
  int ToastDuration = 0;
  static constexpr auto kFields = std::make_tuple(
      Field("action", &ProxyInput::Action, false, "Action: start, stop, status, list, exec, toast"),
      Field("id", &ProxyInput::ID, kOmitEmpty, "Proxy ID (required for start/stop/status/exec/toast)"),
      Field("target_url", &ProxyInput::TargetURL, kOmitEmpty, "Target URL to proxy (required for start)"),
      Field("port", &ProxyInput::Port, kOmitEmpty,
            "Listen port (default: stable hash of target URL). Only specify if you need a specific port."),
      Field("max_log_size", &ProxyInput::MaxLogSize, kOmitEmpty, "Maximum log entries (default: 1000)"),
      Field("code", &ProxyInput::Code, kOmitEmpty, "JavaScript code to execute (required for exec)"),
      Field("global", &ProxyInput::Global, kOmitEmpty,
            "For list: include proxies from all directories (default: false)"),
      Field("help", &ProxyInput::Help, kOmitEmpty,
            "For exec: show __korvane API overview instead of executing code"),
      Field("describe", &ProxyInput::Describe, kOmitEmpty,
            "For exec: show detailed docs for a specific function (e.g. 'screenshot', "
            "'interactions.getLastClick')"),
      Field("toast_type", &ProxyInput::ToastType, kOmitEmpty,
            "For toast: notification type (success, error, warning, info). Default: info"),
      Field("toast_title", &ProxyInput::ToastTitle, kOmitEmpty, "For toast: notification title (optional)"),
      Field("toast_message", &ProxyInput::ToastMessage, kOmitEmpty,
            "For toast: notification message (required for toast)"),
      Field("toast_duration", &ProxyInput::ToastDuration, kOmitEmpty,
            "For toast: duration in milliseconds (0 for default)"));
};

// The proxy is required here and the action is not, the reverse of proc and proxy: a call with
// just proxy_id is valid and means a query. The filters apply to queries, yet the schema accepts
// them with clear and stats too.
struct ProxyLogInput {
  std::string ProxyID;
  std::string Action;
  std::vector<std::string> Types;
  std::vector<std::string> Methods;
  std::string URLPattern;
  std::vector<int> StatusCodes;
  // Held as text because it may be a point in time or an age such as 5m, and an age has a meaning
  // only relative to the moment of the query. ParseTimeOrDuration, re-exported at the end of this
  // header, is the helper for that form.
  std::string Since;
  std::string Until;
  // Zero is the unset value and stands for the default of 100, so it cannot be used to ask for no
  // entries.
  int Limit = 0;
  static constexpr auto kFields = std::make_tuple(
      Field("proxy_id", &ProxyLogInput::ProxyID, false, "Proxy ID to query logs from"),
      Field("action", &ProxyLogInput::Action, kOmitEmpty, "Action: query, clear, stats (default: query)"),
      Field("types", &ProxyLogInput::Types, kOmitEmpty, "Filter by type: http, error, performance"),
      Field("methods", &ProxyLogInput::Methods, kOmitEmpty, "Filter by HTTP method: GET, POST, etc."),
      Field("url_pattern", &ProxyLogInput::URLPattern, kOmitEmpty, "URL substring to match"),
      Field("status_codes", &ProxyLogInput::StatusCodes, kOmitEmpty, "Filter by HTTP status code"),
      Field("since", &ProxyLogInput::Since, kOmitEmpty, "Start time (RFC3339 or duration like '5m')"),
      Field("until", &ProxyLogInput::Until, kOmitEmpty, "End time (RFC3339)"),
      Field("limit", &ProxyLogInput::Limit, kOmitEmpty, "Maximum results (default: 100)"));
};

// A call with just proxy_id is valid and lists the pages. The schema cannot tie session_id to the
// get action, so a get without it passes validation and has to be refused later.
struct CurrentPageInput {
  std::string ProxyID;
  std::string Action;
  std::string SessionID;
  static constexpr auto kFields = std::make_tuple(
      Field("proxy_id", &CurrentPageInput::ProxyID, false, "Proxy ID to query pages from"),
      Field("action", &CurrentPageInput::Action, kOmitEmpty, "Action: list, get, clear (default: list)"),
      Field("session_id", &CurrentPageInput::SessionID, kOmitEmpty, "Specific session ID (required for get action)"));
};

// There is no default action here, unlike proxylog and currentpage: a call without one fails
// validation, so a daemon cannot be stopped or restarted by an empty request.
struct DaemonInput {
  std::string Action;
  static constexpr auto kFields =
      std::make_tuple(Field("action", &DaemonInput::Action, false, "Action: status, info, start, stop, restart"));
};

// ---- Output records.
//
// A nested record that may be absent (log_stats, stats, session,
// process_info, proxy_info) is a std::optional: left out when absent, and
// published as the nested record's schema, nullable. Times are held as their
// RFC 3339 text. Objects that take any keys (a log entry's data, a page
// session's events) are JsonObjects.

struct DetectOutput {
  std::string Type;
  std::string Name;
  // Written even when empty, as "scripts":[], so the assistant can tell "no scripts found" from a
  // missing answer. Name follows the same rule and appears as an empty string.
  std::vector<std::string> Scripts;
  std::string PackageManager;
  // A std::map iterates in key order, so the metadata keys come out sorted, not in the order they
  // were added. The rest of the record follows the field table instead.
  std::map<std::string, std::string> Metadata;
  static constexpr auto kFields = std::make_tuple(
      Field("type", &DetectOutput::Type), Field("name", &DetectOutput::Name),
      Field("scripts", &DetectOutput::Scripts), Field("package_manager", &DetectOutput::PackageManager, kOmitEmpty),
      Field("metadata", &DetectOutput::Metadata, kOmitEmpty));
};

// The tests fill this record with positional braces, so the order of the members matters as well
// as the order of the table. Swapping two strings, say Stdout and Stderr, would still compile and
// silently exchange their values.
struct RunOutput {
  std::string ProcessID;
  int PID = 0;
  std::string Command;
  // Zero counts as empty, so a successful exit writes no exit_code, and neither does a record
  // whose code was never set. State has to be read to tell the two apart; a code of 2 is written
  // as "exit_code":2.
  int ExitCode = 0;
  std::string State;
  std::string Runtime;
  std::string Stdout;
  std::string Stderr;
  static constexpr auto kFields = std::make_tuple(
      Field("process_id", &RunOutput::ProcessID), Field("pid", &RunOutput::PID),
      Field("command", &RunOutput::Command), Field("exit_code", &RunOutput::ExitCode, kOmitEmpty),
      Field("state", &RunOutput::State, kOmitEmpty), Field("runtime", &RunOutput::Runtime, kOmitEmpty),
      Field("stdout", &RunOutput::Stdout, kOmitEmpty), Field("stderr", &RunOutput::Stderr, kOmitEmpty));
};

struct ProcEntry {
  std::string ID;
  std::string Command;
  std::string State;
  std::string Summary;
  std::string Runtime;
  std::string ProjectPath;
  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProcEntry::ID), Field("command", &ProcEntry::Command), Field("state", &ProcEntry::State),
      Field("summary", &ProcEntry::Summary), Field("runtime", &ProcEntry::Runtime),
      Field("project_path", &ProcEntry::ProjectPath, kOmitEmpty));
};

// The answers to all proc actions share this record, and each key is dropped when empty. A handler
// sets just the members its action is about and the others vanish from the JSON, which is why the
// schema has no required keys. A new key without kOmitEmpty would show up in every proc answer.
struct ProcOutput {
  std::string ProcessID;
  std::string State;
  std::string Summary;
  int ExitCode = 0;
  std::string Runtime;
  std::string Output;
  int Lines = 0;
  bool Truncated = false;
  // An empty list loses both count and processes, since 0 and an empty vector are dropped alike.
  // With one process the answer has "count":1 and the array; with none, just keys such as
  // directory remain.
  int Count = 0;
  std::vector<ProcEntry> Processes;
  std::string Directory;
  bool Global = false;
  // False is dropped, so a reader sees the absence of success and never "success":false. The same
  // goes for Truncated and Global.
  bool Success = false;
  std::vector<int> KilledPIDs;
  std::string Message;
  static constexpr auto kFields = std::make_tuple(
      Field("process_id", &ProcOutput::ProcessID, kOmitEmpty), Field("state", &ProcOutput::State, kOmitEmpty),
      Field("summary", &ProcOutput::Summary, kOmitEmpty), Field("exit_code", &ProcOutput::ExitCode, kOmitEmpty),
      Field("runtime", &ProcOutput::Runtime, kOmitEmpty), Field("output", &ProcOutput::Output, kOmitEmpty),
      Field("lines", &ProcOutput::Lines, kOmitEmpty), Field("truncated", &ProcOutput::Truncated, kOmitEmpty),
      Field("count", &ProcOutput::Count, kOmitEmpty), Field("processes", &ProcOutput::Processes, kOmitEmpty),
      Field("directory", &ProcOutput::Directory, kOmitEmpty), Field("global", &ProcOutput::Global, kOmitEmpty),
      Field("success", &ProcOutput::Success, kOmitEmpty), Field("killed_pids", &ProcOutput::KilledPIDs, kOmitEmpty),
      Field("message", &ProcOutput::Message, kOmitEmpty));
};

// A proxy's traffic-log counts, as the logger keeps them.
using LogStatsOutput = proxy::LoggerStats;

// A row in a proxy list, with stricter rules than the similar keys of ProxyOutput: running, uptime
// and total_requests are written whatever their value. A stopped proxy reads "running":false in a
// list, but has no running key in a status answer.
struct ProxyEntry {
  std::string ID;
  std::string TargetURL;
  std::string ListenAddr;
  std::string Path;
  bool Running = false;
  std::string Uptime;
  int64_t TotalRequests = 0;
  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProxyEntry::ID), Field("target_url", &ProxyEntry::TargetURL),
      Field("listen_addr", &ProxyEntry::ListenAddr), Field("path", &ProxyEntry::Path, kOmitEmpty),
      Field("running", &ProxyEntry::Running), Field("uptime", &ProxyEntry::Uptime),
      Field("total_requests", &ProxyEntry::TotalRequests));
};

// Shared by all proxy actions in the way ProcOutput is for proc: each key may be missing, and
// unset members leave no trace in the JSON.
struct ProxyOutput {
  std::string ID;
  std::string TargetURL;
  std::string ListenAddr;
  bool Running = false;
  std::string Uptime;
  int64_t TotalRequests = 0;
  // Optional, because the four counts inside are always written once the record is there. With a
  // plain member, answers that have nothing to do with logs, such as a list, could not be told
  // from a log with zero entries.
  std::optional<LogStatsOutput> LogStats;
  int Count = 0;
  std::vector<ProxyEntry> Proxies;
  std::string Directory;
  bool Global = false;
  bool Success = false;
  std::string Message;
  std::string ExecutionID;
  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProxyOutput::ID, kOmitEmpty), Field("target_url", &ProxyOutput::TargetURL, kOmitEmpty),
      Field("listen_addr", &ProxyOutput::ListenAddr, kOmitEmpty), Field("running", &ProxyOutput::Running, kOmitEmpty),
      Field("uptime", &ProxyOutput::Uptime, kOmitEmpty),
      Field("total_requests", &ProxyOutput::TotalRequests, kOmitEmpty),
      Field("log_stats", &ProxyOutput::LogStats, kOmitEmpty), Field("count", &ProxyOutput::Count, kOmitEmpty),
      Field("proxies", &ProxyOutput::Proxies, kOmitEmpty), Field("directory", &ProxyOutput::Directory, kOmitEmpty),
      Field("global", &ProxyOutput::Global, kOmitEmpty), Field("success", &ProxyOutput::Success, kOmitEmpty),
      Field("message", &ProxyOutput::Message, kOmitEmpty),
      Field("execution_id", &ProxyOutput::ExecutionID, kOmitEmpty));
};

struct LogEntryOutput {
  std::string Type;
  // The key is required and holds text, so an entry that was never stamped still needs a
  // well-formed time. The default encodes as 0001-01-01T00:00:00Z, where an empty string would
  // break a reader that parses it.
  std::string Timestamp = FormatRFC3339Nano(kZeroTime);
  // Always written, as {} when nothing was put in. Its schema is just "object", so validation does
  // not look at the keys inside.
  JsonObject Data;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &LogEntryOutput::Type), Field("timestamp", &LogEntryOutput::Timestamp),
                      Field("data", &LogEntryOutput::Data));
};

// Entries and Count answer a query, Stats the stats action, Success and Message a clear. A query
// that finds nothing drops both entries and count, so the absence of these keys means zero
// matches.
struct ProxyLogOutput {
  std::vector<LogEntryOutput> Entries;
  int Count = 0;
  std::optional<LogStatsOutput> Stats;
  bool Success = false;
  std::string Message;
  static constexpr auto kFields = std::make_tuple(
      Field("entries", &ProxyLogOutput::Entries, kOmitEmpty), Field("count", &ProxyLogOutput::Count, kOmitEmpty),
      Field("stats", &ProxyLogOutput::Stats, kOmitEmpty), Field("success", &ProxyLogOutput::Success, kOmitEmpty),
      Field("message", &ProxyLogOutput::Message, kOmitEmpty));
};

// The same record is used for rows of a session list and for a single session. The counts are
// always written, while the lists behind them are dropped when empty, so a summary can give the
// numbers without the details.
struct PageSessionOutput {
  std::string ID;
  std::string URL;
  std::string PageTitle;
  std::string StartTime = FormatRFC3339Nano(kZeroTime);
  std::string LastActivity = FormatRFC3339Nano(kZeroTime);
  bool Active = false;
  int ResourceCount = 0;
  int ErrorCount = 0;
  bool HasPerformance = false;
  // A load time of 0 is dropped as empty. HasPerformance is always written, so it is the key that
  // says whether there was a measurement.
  int64_t LoadTimeMs = 0;
  std::vector<std::string> Resources;
  // Errors, Interactions and Mutations are published as arrays of any object. A change in the
  // shape of such an event needs no change here, and validation will not notice one either.
  std::vector<JsonObject> Errors;
  int InteractionCount = 0;
  std::vector<JsonObject> Interactions;
  int MutationCount = 0;
  std::vector<JsonObject> Mutations;
  static constexpr auto kFields = std::make_tuple(
      Field("id", &PageSessionOutput::ID), Field("url", &PageSessionOutput::URL),
      Field("page_title", &PageSessionOutput::PageTitle, kOmitEmpty),
      Field("start_time", &PageSessionOutput::StartTime), Field("last_activity", &PageSessionOutput::LastActivity),
      Field("active", &PageSessionOutput::Active), Field("resource_count", &PageSessionOutput::ResourceCount),
      Field("error_count", &PageSessionOutput::ErrorCount),
      Field("has_performance", &PageSessionOutput::HasPerformance),
      Field("load_time_ms", &PageSessionOutput::LoadTimeMs, kOmitEmpty),
      Field("resources", &PageSessionOutput::Resources, kOmitEmpty),
      Field("errors", &PageSessionOutput::Errors, kOmitEmpty),
      Field("interaction_count", &PageSessionOutput::InteractionCount),
      Field("interactions", &PageSessionOutput::Interactions, kOmitEmpty),
      Field("mutation_count", &PageSessionOutput::MutationCount),
      Field("mutations", &PageSessionOutput::Mutations, kOmitEmpty));
};

struct CurrentPageOutput {
  std::vector<PageSessionOutput> Sessions;
  int Count = 0;
  // A single session has the same keys as a row in Sessions, but the published type also allows
  // null, which the rows do not.
  std::optional<PageSessionOutput> Session;
  bool Success = false;
  std::string Message;
  static constexpr auto kFields = std::make_tuple(
      Field("sessions", &CurrentPageOutput::Sessions, kOmitEmpty),
      Field("count", &CurrentPageOutput::Count, kOmitEmpty), Field("session", &CurrentPageOutput::Session, kOmitEmpty),
      Field("success", &CurrentPageOutput::Success, kOmitEmpty),
      Field("message", &CurrentPageOutput::Message, kOmitEmpty));
};

struct DaemonOutput {
  // Optional although always meaningful: a stopped daemon is reported by
  // leaving the key out.
  bool Running = false;
  std::string SocketPath;
  std::string Version;
  std::string Uptime;
  // No clients and an unset count look the same in the JSON, as 0 is dropped.
  int64_t ClientCount = 0;
  // When set, the nested record writes all its counts, zeros included, since its own keys are
  // required. The proxy record beside it has active and total_started but no count of failures.
  std::optional<daemon::ProcessInfo> ProcessInfo;
  std::optional<daemon::ProxyInfo> ProxyInfo;
  bool Success = false;
  std::string Message;
  static constexpr auto kFields = std::make_tuple(
      Field("running", &DaemonOutput::Running, kOmitEmpty), Field("socket_path", &DaemonOutput::SocketPath, kOmitEmpty),
      Field("version", &DaemonOutput::Version, kOmitEmpty), Field("uptime", &DaemonOutput::Uptime, kOmitEmpty),
      Field("client_count", &DaemonOutput::ClientCount, kOmitEmpty),
      Field("process_info", &DaemonOutput::ProcessInfo, kOmitEmpty),
      Field("proxy_info", &DaemonOutput::ProxyInfo, kOmitEmpty), Field("success", &DaemonOutput::Success, kOmitEmpty),
      Field("message", &DaemonOutput::Message, kOmitEmpty));
};

// ---- Errors and shared helpers.

// A tool result flagged as an error with the message as its one text.
mcp::ToolResult errorResult(std::string message);
// The error a handler returns for a failed daemon request: a refusal whose
// record (daemon::AsDaemonError) has a StructuredError body through
// formatStructuredError, anything else as "<tool> failed: <error text>".
// The handler's error becomes the error result's text.
Error formatDaemonError(const Error& err, std::string_view toolName);
// The code in the body picks the layout. For tool proc, not_found gives "proc: not found - process
// x", and timeout, which has no layout of its own, gives "proc: " and the message. A missing_param
// answer names the parameter and its valid values, invalid_action adds example calls, and
// invalid_command leaves the tool name out.
Error formatStructuredError(const protocol::StructuredError& e, std::string_view toolName);

// Answers both modes give, defined once.
// "Proxy started. Access at http://localhost:PORT": the browser goes to
// localhost on the listener's port, whatever address it listens on.
std::string proxyStartedMessage(std::string_view listenAddr);
// This and the helpers below return bare text and touch no record; the caller puts the text into
// its answer and sets the success flag.
std::string proxyStoppedMessage(std::string_view id);
// Takes how many processes were killed, not which ones; the PIDs have their own output key,
// killed_pids.
std::string cleanupPortMessage(size_t killed, int port);
std::string logsClearedMessage(std::string_view proxyID);
std::string sessionsClearedMessage(std::string_view proxyID);
// The duration arrives as finished text, so rounding and units are the caller's choice;
// FormatDurationOneDecimal below is there for that.
std::string execSucceededMessage(std::string_view result, std::string_view duration);
std::string execFailedMessage(std::string_view error);

using zelk::FormatDurationOneDecimal;
using zelk::ParseTimeOrDuration;

}  // namespace zelk::tools
