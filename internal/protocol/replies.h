// The JSON replies of the daemon's commands, one record each: the daemon
// writes them with EncodeJSON and the client reads them back with DecodeJSON
// into the same record, so a key is named in one place only.
//
// Every reply here is a dictionary whose keys come in alphabetical order
// (the daemon has always written them so), which is why each field table
// below is sorted by key rather than by meaning. A key that only some
// replies carry is optional (std::optional, or kOmitEmpty where the empty
// value is never written); a key that is always written but may be null
// (killed_pids) is a std::optional without kOmitEmpty.
//
// PROXYLOG QUERY and CURRENTPAGE report what a proxy recorded in forms of
// their own: a log entry's data and a page session's nested events are
// dictionaries with sorted keys, with every key written, unlike the proxy's
// records (internal/proxy/traffic_log.h) that keep their own order and
// leave empty values out. The daemon fills these from the proxy's records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/record.h"

namespace zelk::protocol {

// ---- RUN, RUN-JSON ------------------------------------------------------------

// The reply of RUN and RUN-JSON. A background start carries the id, pid and
// command (and the state when an existing process was reused); a foreground
// run adds how it ended, and foreground-raw its captured output.
struct RunReply {
  bool CleanedPrevious = false;
  std::string Command{};  // the command and its arguments, joined by spaces
  std::optional<int> ExitCode{};
  int PID = 0;
  bool PortConflictResolved = false;
  std::string PortError{};
  // Written when a port conflict was resolved: the ports cleared, null when
  // none was.
  std::optional<std::optional<std::vector<int>>> PortsCleared{};
  std::string ProcessID{};
  bool Reused = false;
  std::string Runtime{};  // FormatDurationOneDecimal: 850ms, 2.5s
  std::string State{};
  std::optional<std::string> Stderr{};
  std::optional<std::string> Stdout{};

  bool operator==(const RunReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("cleaned_previous", &RunReply::CleanedPrevious, kOmitEmpty), Field("command", &RunReply::Command),
      Field("exit_code", &RunReply::ExitCode, kOmitEmpty), Field("pid", &RunReply::PID),
      Field("port_conflict_resolved", &RunReply::PortConflictResolved, kOmitEmpty),
      Field("port_error", &RunReply::PortError, kOmitEmpty),
      Field("ports_cleared", &RunReply::PortsCleared, kOmitEmpty), Field("process_id", &RunReply::ProcessID),
      Field("reused", &RunReply::Reused, kOmitEmpty), Field("runtime", &RunReply::Runtime, kOmitEmpty),
      Field("state", &RunReply::State, kOmitEmpty), Field("stderr", &RunReply::Stderr, kOmitEmpty),
      Field("stdout", &RunReply::Stdout, kOmitEmpty));
};

// ---- PROC ---------------------------------------------------------------------

struct ProcStatusReply {
  int ExitCode = 0;
  std::string ProcessID{};
  std::string Runtime{};  // FormatDurationOneDecimal: 850ms, 2.5s
  std::string State{};
  std::string Summary{};

  bool operator==(const ProcStatusReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("exit_code", &ProcStatusReply::ExitCode), Field("process_id", &ProcStatusReply::ProcessID),
      Field("runtime", &ProcStatusReply::Runtime), Field("state", &ProcStatusReply::State),
      Field("summary", &ProcStatusReply::Summary));
};

struct ProcStopReply {
  std::string ProcessID{};
  std::string State{};
  bool Success = false;

  bool operator==(const ProcStopReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("process_id", &ProcStopReply::ProcessID), Field("state", &ProcStopReply::State),
                      Field("success", &ProcStopReply::Success));
};

// One process in PROC LIST.
struct ProcListEntry {
  std::string Command{};
  std::string ID{};
  std::string ProjectPath{};
  std::string Runtime{};  // FormatDurationOneDecimal: 850ms, 2.5s
  std::string State{};
  std::string Summary{};

  bool operator==(const ProcListEntry&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("command", &ProcListEntry::Command), Field("id", &ProcListEntry::ID),
      Field("project_path", &ProcListEntry::ProjectPath), Field("runtime", &ProcListEntry::Runtime),
      Field("state", &ProcListEntry::State), Field("summary", &ProcListEntry::Summary));
};

struct ProcListReply {
  int64_t Count = 0;
  std::string Directory{};
  bool FilteredByDirectory = false;
  bool Global = false;
  std::vector<ProcListEntry> Processes{};
  int64_t TotalInDaemon = 0;

  bool operator==(const ProcListReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("count", &ProcListReply::Count), Field("directory", &ProcListReply::Directory),
      Field("filtered_by_directory", &ProcListReply::FilteredByDirectory), Field("global", &ProcListReply::Global),
      Field("processes", &ProcListReply::Processes), Field("total_in_daemon", &ProcListReply::TotalInDaemon));
};

struct CleanupPortReply {
  std::optional<std::vector<int>> KilledPIDs{};  // null when none was killed
  bool Success = false;

  bool operator==(const CleanupPortReply&) const = default;

  static constexpr auto kFields = std::make_tuple(Field("killed_pids", &CleanupPortReply::KilledPIDs),
                                                  Field("success", &CleanupPortReply::Success));
};

// ---- DETECT -------------------------------------------------------------------

struct DetectReply {
  std::string PackageManager{};
  std::string Path{};
  std::vector<std::string> Scripts{};
  std::string Type{};

  bool operator==(const DetectReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("package_manager", &DetectReply::PackageManager), Field("path", &DetectReply::Path),
                      Field("scripts", &DetectReply::Scripts), Field("type", &DetectReply::Type));
};

// ---- PROXY --------------------------------------------------------------------

struct ProxyStartReply {
  std::string ID{};
  std::string ListenAddr{};
  std::string TargetURL{};

  bool operator==(const ProxyStartReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("id", &ProxyStartReply::ID), Field("listen_addr", &ProxyStartReply::ListenAddr),
                      Field("target_url", &ProxyStartReply::TargetURL));
};

// A proxy's traffic-log counts as PROXY STATUS and PROXYLOG STATS report
// them: the logger's own figures (proxy::LoggerStats), keys sorted.
struct LogStatsReply {
  int64_t AvailableEntries = 0;
  int64_t Dropped = 0;
  int64_t MaxSize = 0;
  int64_t TotalEntries = 0;

  bool operator==(const LogStatsReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("available_entries", &LogStatsReply::AvailableEntries), Field("dropped", &LogStatsReply::Dropped),
      Field("max_size", &LogStatsReply::MaxSize), Field("total_entries", &LogStatsReply::TotalEntries));
};

struct ProxyStatusReply {
  std::string ID{};
  std::string ListenAddr{};
  LogStatsReply LogStats{};
  bool Running = false;
  std::string TargetURL{};
  int64_t TotalRequests = 0;
  std::string Uptime{};  // FormatDurationOneDecimal: 850ms, 2.5s

  bool operator==(const ProxyStatusReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProxyStatusReply::ID), Field("listen_addr", &ProxyStatusReply::ListenAddr),
      Field("log_stats", &ProxyStatusReply::LogStats), Field("running", &ProxyStatusReply::Running),
      Field("target_url", &ProxyStatusReply::TargetURL), Field("total_requests", &ProxyStatusReply::TotalRequests),
      Field("uptime", &ProxyStatusReply::Uptime));
};

// One proxy in PROXY LIST.
struct ProxyListEntry {
  std::string ID{};
  std::string ListenAddr{};
  std::string Path{};
  bool Running = false;
  std::string TargetURL{};
  int64_t TotalRequests = 0;
  std::string Uptime{};  // FormatDurationOneDecimal: 850ms, 2.5s

  bool operator==(const ProxyListEntry&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("id", &ProxyListEntry::ID), Field("listen_addr", &ProxyListEntry::ListenAddr),
      Field("path", &ProxyListEntry::Path), Field("running", &ProxyListEntry::Running),
      Field("target_url", &ProxyListEntry::TargetURL), Field("total_requests", &ProxyListEntry::TotalRequests),
      Field("uptime", &ProxyListEntry::Uptime));
};

struct ProxyListReply {
  int64_t Count = 0;
  std::string Directory{};
  bool FilteredByDirectory = false;
  bool Global = false;
  std::vector<ProxyListEntry> Proxies{};
  int64_t TotalInDaemon = 0;

  bool operator==(const ProxyListReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("count", &ProxyListReply::Count), Field("directory", &ProxyListReply::Directory),
      Field("filtered_by_directory", &ProxyListReply::FilteredByDirectory), Field("global", &ProxyListReply::Global),
      Field("proxies", &ProxyListReply::Proxies), Field("total_in_daemon", &ProxyListReply::TotalInDaemon));
};

struct ProxyExecReply {
  std::string Duration{};  // as Go writes durations: 1.5s, 12ms
  std::string Error{};
  std::string ExecutionID{};
  std::string Result{};
  bool Success = false;

  bool operator==(const ProxyExecReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("duration", &ProxyExecReply::Duration), Field("error", &ProxyExecReply::Error),
      Field("execution_id", &ProxyExecReply::ExecutionID), Field("result", &ProxyExecReply::Result),
      Field("success", &ProxyExecReply::Success));
};

// PROXY TOAST: how many pages the toast reached.
struct ToastReply {
  int64_t SentCount = 0;
  bool Success = false;

  bool operator==(const ToastReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("sent_count", &ToastReply::SentCount), Field("success", &ToastReply::Success));
};

// ---- OVERLAY ------------------------------------------------------------------

struct OverlaySetReply {
  int64_t ProxiesUpdated = 0;
  std::string SocketPath{};

  bool operator==(const OverlaySetReply&) const = default;

  static constexpr auto kFields = std::make_tuple(Field("proxies_updated", &OverlaySetReply::ProxiesUpdated),
                                                  Field("socket_path", &OverlaySetReply::SocketPath));
};

struct OverlayGetReply {
  bool Enabled = false;
  std::string SocketPath{};

  bool operator==(const OverlayGetReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("enabled", &OverlayGetReply::Enabled), Field("socket_path", &OverlayGetReply::SocketPath));
};

struct ActivityReply {
  bool Active = false;
  std::vector<std::string> ProxyIDs{};
  int64_t SentCount = 0;
  bool Success = false;

  bool operator==(const ActivityReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("active", &ActivityReply::Active), Field("proxy_ids", &ActivityReply::ProxyIDs),
                      Field("sent_count", &ActivityReply::SentCount), Field("success", &ActivityReply::Success));
};

// ---- PROXYLOG -----------------------------------------------------------------

// One traffic-log entry: its kind and, for the kinds described, its time
// and a dictionary of the kind's chosen fields (an entry of another kind,
// such as a capture, carries an empty dictionary and no time).
struct LogEntryReply {
  nlohmann::ordered_json Data = nlohmann::ordered_json::object();
  std::optional<SysTime> Timestamp{};
  std::string Type{};

  bool operator==(const LogEntryReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("data", &LogEntryReply::Data), Field("timestamp", &LogEntryReply::Timestamp, kOmitEmpty),
                      Field("type", &LogEntryReply::Type));
};

struct LogQueryReply {
  int64_t Count = 0;
  std::vector<LogEntryReply> Entries{};

  bool operator==(const LogQueryReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("count", &LogQueryReply::Count), Field("entries", &LogQueryReply::Entries));
};

// ---- CURRENTPAGE --------------------------------------------------------------

// A frontend error of a page session.
struct PageErrorReply {
  int ColNo = 0;
  int LineNo = 0;
  std::string Message{};
  std::string Source{};
  std::string Stack{};

  bool operator==(const PageErrorReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("colno", &PageErrorReply::ColNo), Field("lineno", &PageErrorReply::LineNo),
      Field("message", &PageErrorReply::Message), Field("source", &PageErrorReply::Source),
      Field("stack", &PageErrorReply::Stack));
};

struct PageInteractionTarget {
  std::map<std::string, std::string> Attributes{};
  std::vector<std::string> Classes{};
  std::string ID{};
  std::string Selector{};
  std::string Tag{};
  std::string Text{};

  bool operator==(const PageInteractionTarget&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("attributes", &PageInteractionTarget::Attributes), Field("classes", &PageInteractionTarget::Classes),
      Field("id", &PageInteractionTarget::ID), Field("selector", &PageInteractionTarget::Selector),
      Field("tag", &PageInteractionTarget::Tag), Field("text", &PageInteractionTarget::Text));
};

struct PagePosition {
  int ClientX = 0;
  int ClientY = 0;
  int PageX = 0;
  int PageY = 0;

  bool operator==(const PagePosition&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("client_x", &PagePosition::ClientX), Field("client_y", &PagePosition::ClientY),
                      Field("page_x", &PagePosition::PageX), Field("page_y", &PagePosition::PageY));
};

struct PageKey {
  bool Alt = false;
  std::string Code{};
  bool Ctrl = false;
  std::string Key{};
  bool Meta = false;
  bool Shift = false;

  bool operator==(const PageKey&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("alt", &PageKey::Alt), Field("code", &PageKey::Code), Field("ctrl", &PageKey::Ctrl),
                      Field("key", &PageKey::Key), Field("meta", &PageKey::Meta), Field("shift", &PageKey::Shift));
};

struct PageInteractionReply {
  nlohmann::json Data{};  // the page's own details, left out when it sent none
  std::string EventType{};
  std::string ID{};
  std::optional<PageKey> Key{};
  std::optional<PagePosition> Position{};
  PageInteractionTarget Target{};
  SysTime Timestamp{};
  std::string URL{};
  std::string Value{};

  bool operator==(const PageInteractionReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("data", &PageInteractionReply::Data, kOmitEmpty), Field("event_type", &PageInteractionReply::EventType),
      Field("id", &PageInteractionReply::ID), Field("key", &PageInteractionReply::Key, kOmitEmpty),
      Field("position", &PageInteractionReply::Position, kOmitEmpty), Field("target", &PageInteractionReply::Target),
      Field("timestamp", &PageInteractionReply::Timestamp), Field("url", &PageInteractionReply::URL),
      Field("value", &PageInteractionReply::Value, kOmitEmpty));
};

// An added or removed node, and (without html) the target of a mutation.
struct PageMutationNode {
  std::string HTML{};
  std::string ID{};
  std::string Selector{};
  std::string Tag{};

  bool operator==(const PageMutationNode&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("html", &PageMutationNode::HTML), Field("id", &PageMutationNode::ID),
                      Field("selector", &PageMutationNode::Selector), Field("tag", &PageMutationNode::Tag));
};

struct PageMutationTarget {
  std::string ID{};
  std::string Selector{};
  std::string Tag{};

  bool operator==(const PageMutationTarget&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("id", &PageMutationTarget::ID), Field("selector", &PageMutationTarget::Selector),
                      Field("tag", &PageMutationTarget::Tag));
};

struct PageAttributeChange {
  std::string Name{};
  std::string NewValue{};
  std::string OldValue{};

  bool operator==(const PageAttributeChange&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("name", &PageAttributeChange::Name), Field("new_value", &PageAttributeChange::NewValue),
                      Field("old_value", &PageAttributeChange::OldValue));
};

struct PageMutationReply {
  std::vector<PageMutationNode> Added{};
  std::optional<PageAttributeChange> Attribute{};
  std::string ID{};
  std::string MutationType{};
  std::vector<PageMutationNode> Removed{};
  PageMutationTarget Target{};
  SysTime Timestamp{};
  std::string URL{};

  bool operator==(const PageMutationReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("added", &PageMutationReply::Added, kOmitEmpty),
      Field("attribute", &PageMutationReply::Attribute, kOmitEmpty), Field("id", &PageMutationReply::ID),
      Field("mutation_type", &PageMutationReply::MutationType),
      Field("removed", &PageMutationReply::Removed, kOmitEmpty), Field("target", &PageMutationReply::Target),
      Field("timestamp", &PageMutationReply::Timestamp), Field("url", &PageMutationReply::URL));
};

// A page session: CURRENTPAGE LIST gives the summary, CURRENTPAGE GET adds
// the details (resources, errors, interactions and mutations).
struct PageSessionReply {
  bool Active = false;
  std::string BrowserSession{};
  int64_t ErrorCount = 0;
  std::optional<std::vector<PageErrorReply>> Errors{};
  bool HasPerformance = false;
  std::string ID{};
  int64_t InteractionCount = 0;
  std::optional<std::vector<PageInteractionReply>> Interactions{};
  SysTime LastActivity{};
  std::optional<int64_t> LoadTimeMs{};  // when the page reported its timings
  int64_t MutationCount = 0;
  std::optional<std::vector<PageMutationReply>> Mutations{};
  std::string PageTitle{};
  int64_t ResourceCount = 0;
  std::optional<std::vector<std::string>> Resources{};  // their URLs
  SysTime StartTime{};
  std::string URL{};

  bool operator==(const PageSessionReply&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("active", &PageSessionReply::Active), Field("browser_session", &PageSessionReply::BrowserSession),
      Field("error_count", &PageSessionReply::ErrorCount), Field("errors", &PageSessionReply::Errors, kOmitEmpty),
      Field("has_performance", &PageSessionReply::HasPerformance), Field("id", &PageSessionReply::ID),
      Field("interaction_count", &PageSessionReply::InteractionCount),
      Field("interactions", &PageSessionReply::Interactions, kOmitEmpty),
      Field("last_activity", &PageSessionReply::LastActivity),
      Field("load_time_ms", &PageSessionReply::LoadTimeMs, kOmitEmpty),
      Field("mutation_count", &PageSessionReply::MutationCount),
      Field("mutations", &PageSessionReply::Mutations, kOmitEmpty), Field("page_title", &PageSessionReply::PageTitle),
      Field("resource_count", &PageSessionReply::ResourceCount),
      Field("resources", &PageSessionReply::Resources, kOmitEmpty), Field("start_time", &PageSessionReply::StartTime),
      Field("url", &PageSessionReply::URL));
};

struct PageListReply {
  int64_t Count = 0;
  std::vector<PageSessionReply> Sessions{};

  bool operator==(const PageListReply&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("count", &PageListReply::Count), Field("sessions", &PageListReply::Sessions));
};

}  // namespace zelk::protocol
