// The traffic log of one proxy: a fixed-size, overwrite-oldest store of
// everything the proxy saw — forwarded HTTP exchanges and the reports that
// instrumented pages send back (errors, timings, logs, screenshots, results
// of executed code, interactions, DOM mutations, panel messages, sketches,
// captures). Each kind is one record with one field table, so the JSON that
// the daemon and the MCP tools hand out comes from the records themselves.
// Nothing is written to disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/record.h"

namespace zelk::proxy {

using Time = std::chrono::system_clock::time_point;
// Header name (canonical form) -> the header's values joined with ", ".
using Headers = std::map<std::string, std::string>;

// The kind of a log entry, as its JSON "type" says it.
using LogEntryType = std::string;
inline constexpr std::string_view kLogTypeHTTP = "http";
inline constexpr std::string_view kLogTypeError = "error";
inline constexpr std::string_view kLogTypePerformance = "performance";
inline constexpr std::string_view kLogTypeCustom = "custom";
inline constexpr std::string_view kLogTypeScreenshot = "screenshot";
inline constexpr std::string_view kLogTypeExecution = "execution";
inline constexpr std::string_view kLogTypeResponse = "response";
inline constexpr std::string_view kLogTypeInteraction = "interaction";
inline constexpr std::string_view kLogTypeMutation = "mutation";
inline constexpr std::string_view kLogTypePanelMessage = "panel_message";
inline constexpr std::string_view kLogTypeSketch = "sketch";
inline constexpr std::string_view kLogTypeScreenshotCapture = "screenshot_capture";
inline constexpr std::string_view kLogTypeElementCapture = "element_capture";
inline constexpr std::string_view kLogTypeSketchCapture = "sketch_capture";

// Capacity a proxy uses when none is configured.
inline constexpr int kDefaultLogSize = 1000;

// One forwarded exchange (or a forwarding failure, with Error set).
struct HTTPLogEntry {
  std::string ID{};
  Time Timestamp{};
  std::string Method{};
  std::string URL{};  // path and query as received
  Headers RequestHeaders{};
  std::string RequestBody{};
  int StatusCode = 0;
  Headers ResponseHeaders{};
  std::string ResponseBody{};
  std::chrono::nanoseconds Duration{0};
  std::string Error{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &HTTPLogEntry::ID), Field("timestamp", &HTTPLogEntry::Timestamp),
      Field("method", &HTTPLogEntry::Method), Field("url", &HTTPLogEntry::URL),
      Field("request_headers", &HTTPLogEntry::RequestHeaders),
      Field("request_body", &HTTPLogEntry::RequestBody, kOmitEmpty), Field("status_code", &HTTPLogEntry::StatusCode),
      Field("response_headers", &HTTPLogEntry::ResponseHeaders),
      Field("response_body", &HTTPLogEntry::ResponseBody, kOmitEmpty), Field("duration", &HTTPLogEntry::Duration),
      Field("error", &HTTPLogEntry::Error, kOmitEmpty));
};

struct FrontendError {
  std::string ID{};
  Time Timestamp{};
  std::string Message{};
  std::string Source{};
  int LineNo = 0;
  int ColNo = 0;
  std::string Error{};
  std::string Stack{};
  std::string URL{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &FrontendError::ID), Field("timestamp", &FrontendError::Timestamp),
      Field("message", &FrontendError::Message), Field("source", &FrontendError::Source, kOmitEmpty),
      Field("lineno", &FrontendError::LineNo, kOmitEmpty), Field("colno", &FrontendError::ColNo, kOmitEmpty),
      Field("error", &FrontendError::Error, kOmitEmpty), Field("stack", &FrontendError::Stack, kOmitEmpty),
      Field("url", &FrontendError::URL));
};

struct ResourceTiming {
  std::string Name{};
  int64_t Duration = 0;  // milliseconds, as the page reported them
  int64_t Size = 0;

  static constexpr auto kFields =
      std::make_tuple(Field("name", &ResourceTiming::Name), Field("duration", &ResourceTiming::Duration),
                      Field("size", &ResourceTiming::Size, kOmitEmpty));
};

struct PerformanceMetric {
  std::string ID{};
  Time Timestamp{};
  std::string URL{};
  int64_t NavigationStart = 0;
  int64_t LoadEventEnd = 0;
  int64_t DOMContentLoaded = 0;
  int64_t FirstPaint = 0;
  int64_t FirstContentfulPaint = 0;
  std::vector<ResourceTiming> Resources{};
  nlohmann::json Custom{};  // the page's whole report

  static constexpr auto kFields = std::make_tuple(
      Field("id", &PerformanceMetric::ID), Field("timestamp", &PerformanceMetric::Timestamp),
      Field("url", &PerformanceMetric::URL), Field("navigation_start", &PerformanceMetric::NavigationStart, kOmitEmpty),
      Field("load_event_end", &PerformanceMetric::LoadEventEnd, kOmitEmpty),
      Field("dom_content_loaded", &PerformanceMetric::DOMContentLoaded, kOmitEmpty),
      Field("first_paint", &PerformanceMetric::FirstPaint, kOmitEmpty),
      Field("first_contentful_paint", &PerformanceMetric::FirstContentfulPaint, kOmitEmpty),
      Field("resources", &PerformanceMetric::Resources, kOmitEmpty),
      Field("custom", &PerformanceMetric::Custom, kOmitEmpty));
};

struct CustomLog {
  std::string ID{};
  Time Timestamp{};
  std::string Level{};
  std::string Message{};
  nlohmann::json Data{};
  std::string URL{};

  static constexpr auto kFields =
      std::make_tuple(Field("id", &CustomLog::ID), Field("timestamp", &CustomLog::Timestamp),
                      Field("level", &CustomLog::Level), Field("message", &CustomLog::Message),
                      Field("data", &CustomLog::Data, kOmitEmpty), Field("url", &CustomLog::URL));
};

struct Screenshot {
  std::string ID{};
  Time Timestamp{};
  std::string Name{};
  std::string FilePath{};
  std::string URL{};
  int Width = 0;
  int Height = 0;
  std::string Format{};
  std::string Selector{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &Screenshot::ID), Field("timestamp", &Screenshot::Timestamp), Field("name", &Screenshot::Name),
      Field("file_path", &Screenshot::FilePath), Field("url", &Screenshot::URL), Field("width", &Screenshot::Width),
      Field("height", &Screenshot::Height), Field("format", &Screenshot::Format),
      Field("selector", &Screenshot::Selector));
};

// What a page answered after running code the proxy sent it.
struct ExecutionResult {
  std::string ID{};
  Time Timestamp{};
  std::string Code{};
  std::string Result{};
  std::string Error{};
  std::chrono::nanoseconds Duration{0};
  std::string URL{};
  nlohmann::json Data{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &ExecutionResult::ID), Field("timestamp", &ExecutionResult::Timestamp),
      Field("code", &ExecutionResult::Code), Field("result", &ExecutionResult::Result),
      Field("error", &ExecutionResult::Error, kOmitEmpty), Field("duration", &ExecutionResult::Duration),
      Field("url", &ExecutionResult::URL), Field("data", &ExecutionResult::Data, kOmitEmpty));
};

// The outcome of an execution as the in-process execute tool saw it.
struct ExecutionResponse {
  std::string ID{};
  Time Timestamp{};
  std::string ExecID{};
  bool Success = false;
  std::string Result{};
  std::string Error{};
  std::chrono::nanoseconds Duration{0};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &ExecutionResponse::ID), Field("timestamp", &ExecutionResponse::Timestamp),
      Field("exec_id", &ExecutionResponse::ExecID), Field("success", &ExecutionResponse::Success),
      Field("result", &ExecutionResponse::Result, kOmitEmpty), Field("error", &ExecutionResponse::Error, kOmitEmpty),
      Field("duration", &ExecutionResponse::Duration));
};

struct InteractionTarget {
  std::string Selector{};
  std::string Tag{};
  std::string ID{};
  std::vector<std::string> Classes{};
  std::string Text{};
  std::map<std::string, std::string> Attributes{};

  static constexpr auto kFields = std::make_tuple(
      Field("selector", &InteractionTarget::Selector), Field("tag", &InteractionTarget::Tag),
      Field("id", &InteractionTarget::ID, kOmitEmpty), Field("classes", &InteractionTarget::Classes, kOmitEmpty),
      Field("text", &InteractionTarget::Text, kOmitEmpty),
      Field("attributes", &InteractionTarget::Attributes, kOmitEmpty));
};

struct InteractionPosition {
  int ClientX = 0;
  int ClientY = 0;
  int PageX = 0;
  int PageY = 0;

  static constexpr auto kFields = std::make_tuple(
      Field("client_x", &InteractionPosition::ClientX), Field("client_y", &InteractionPosition::ClientY),
      Field("page_x", &InteractionPosition::PageX), Field("page_y", &InteractionPosition::PageY));
};

struct KeyboardInfo {
  std::string Key{};
  std::string Code{};
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;

  static constexpr auto kFields =
      std::make_tuple(Field("key", &KeyboardInfo::Key), Field("code", &KeyboardInfo::Code),
                      Field("ctrl", &KeyboardInfo::Ctrl, kOmitEmpty), Field("alt", &KeyboardInfo::Alt, kOmitEmpty),
                      Field("shift", &KeyboardInfo::Shift, kOmitEmpty), Field("meta", &KeyboardInfo::Meta, kOmitEmpty));
};

struct InteractionEvent {
  std::string ID{};
  Time Timestamp{};
  std::string EventType{};
  InteractionTarget Target{};
  std::shared_ptr<const InteractionPosition> Position{};
  std::shared_ptr<const KeyboardInfo> Key{};
  std::string Value{};
  std::string URL{};
  nlohmann::json Data{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &InteractionEvent::ID), Field("timestamp", &InteractionEvent::Timestamp),
      Field("event_type", &InteractionEvent::EventType), Field("target", &InteractionEvent::Target),
      Field("position", &InteractionEvent::Position, kOmitEmpty), Field("key", &InteractionEvent::Key, kOmitEmpty),
      Field("value", &InteractionEvent::Value, kOmitEmpty), Field("url", &InteractionEvent::URL),
      Field("data", &InteractionEvent::Data, kOmitEmpty));
};

struct MutationTarget {
  std::string Selector{};
  std::string Tag{};
  std::string ID{};

  static constexpr auto kFields =
      std::make_tuple(Field("selector", &MutationTarget::Selector), Field("tag", &MutationTarget::Tag),
                      Field("id", &MutationTarget::ID, kOmitEmpty));
};

struct MutationNode {
  std::string Selector{};
  std::string Tag{};
  std::string ID{};
  std::string HTML{};

  static constexpr auto kFields =
      std::make_tuple(Field("selector", &MutationNode::Selector, kOmitEmpty), Field("tag", &MutationNode::Tag),
                      Field("id", &MutationNode::ID, kOmitEmpty), Field("html", &MutationNode::HTML, kOmitEmpty));
};

struct AttributeChange {
  std::string Name{};
  std::string OldValue{};
  std::string NewValue{};

  static constexpr auto kFields =
      std::make_tuple(Field("name", &AttributeChange::Name), Field("old_value", &AttributeChange::OldValue, kOmitEmpty),
                      Field("new_value", &AttributeChange::NewValue, kOmitEmpty));
};

struct MutationEvent {
  std::string ID{};
  Time Timestamp{};
  std::string MutationType{};
  MutationTarget Target{};
  std::vector<MutationNode> Added{};
  std::vector<MutationNode> Removed{};
  std::shared_ptr<const AttributeChange> Attribute{};
  std::string URL{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &MutationEvent::ID), Field("timestamp", &MutationEvent::Timestamp),
      Field("mutation_type", &MutationEvent::MutationType), Field("target", &MutationEvent::Target),
      Field("added", &MutationEvent::Added, kOmitEmpty), Field("removed", &MutationEvent::Removed, kOmitEmpty),
      Field("attribute", &MutationEvent::Attribute, kOmitEmpty), Field("url", &MutationEvent::URL));
};

struct ScreenshotArea {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  std::string Data{};

  static constexpr auto kFields = std::make_tuple(
      Field("x", &ScreenshotArea::X), Field("y", &ScreenshotArea::Y), Field("width", &ScreenshotArea::Width),
      Field("height", &ScreenshotArea::Height), Field("data", &ScreenshotArea::Data, kOmitEmpty));
};

struct PanelAttachment {
  std::string Type{};
  std::string Selector{};
  std::string Tag{};
  std::string ID{};
  std::string Classes{};
  std::string Text{};
  std::shared_ptr<const ScreenshotArea> Area{};
  nlohmann::json Data{};

  static constexpr auto kFields = std::make_tuple(
      Field("type", &PanelAttachment::Type), Field("selector", &PanelAttachment::Selector, kOmitEmpty),
      Field("tag", &PanelAttachment::Tag, kOmitEmpty), Field("id", &PanelAttachment::ID, kOmitEmpty),
      Field("classes", &PanelAttachment::Classes, kOmitEmpty), Field("text", &PanelAttachment::Text, kOmitEmpty),
      Field("area", &PanelAttachment::Area, kOmitEmpty), Field("data", &PanelAttachment::Data, kOmitEmpty));
};

struct PanelMessage {
  std::string ID{};
  Time Timestamp{};
  std::string Message{};
  std::vector<PanelAttachment> Attachments{};
  std::string URL{};
  bool RequestNotification = false;

  static constexpr auto kFields = std::make_tuple(
      Field("id", &PanelMessage::ID), Field("timestamp", &PanelMessage::Timestamp),
      Field("message", &PanelMessage::Message), Field("attachments", &PanelMessage::Attachments, kOmitEmpty),
      Field("url", &PanelMessage::URL), Field("request_notification", &PanelMessage::RequestNotification, kOmitEmpty));
};

struct SketchEntry {
  std::string ID{};
  Time Timestamp{};
  std::string URL{};
  std::string Description{};
  nlohmann::json Sketch{};
  // Left empty by the proxy: the image is kept on disk only, at FilePath
  // (empty when it could not be saved), never in the log or in answers.
  std::string ImageData{};
  std::string FilePath{};
  int ElementCount = 0;

  static constexpr auto kFields =
      std::make_tuple(Field("id", &SketchEntry::ID), Field("timestamp", &SketchEntry::Timestamp),
                      Field("url", &SketchEntry::URL), Field("description", &SketchEntry::Description),
                      Field("sketch", &SketchEntry::Sketch), Field("image_data", &SketchEntry::ImageData),
                      Field("file_path", &SketchEntry::FilePath), Field("element_count", &SketchEntry::ElementCount));
};

// The page area of a screenshot capture, in CSS pixels.
struct CaptureArea {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;

  static constexpr auto kFields =
      std::make_tuple(Field("x", &CaptureArea::X), Field("y", &CaptureArea::Y), Field("width", &CaptureArea::Width),
                      Field("height", &CaptureArea::Height));
};

// An element's bounding box as the page measured it.
struct CaptureRect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;

  static constexpr auto kFields =
      std::make_tuple(Field("x", &CaptureRect::X), Field("y", &CaptureRect::Y), Field("width", &CaptureRect::Width),
                      Field("height", &CaptureRect::Height));
};

struct ScreenshotCapture {
  std::string ID{};
  Time Timestamp{};
  std::string URL{};
  std::string Summary{};
  CaptureArea Area{};

  static constexpr auto kFields =
      std::make_tuple(Field("id", &ScreenshotCapture::ID), Field("timestamp", &ScreenshotCapture::Timestamp),
                      Field("url", &ScreenshotCapture::URL), Field("summary", &ScreenshotCapture::Summary),
                      Field("area", &ScreenshotCapture::Area));
};

struct ElementCapture {
  std::string ID{};
  Time Timestamp{};
  std::string URL{};
  std::string Summary{};
  std::string Selector{};
  std::string Tag{};
  std::string ElementID{};
  std::string Classes{};
  std::string Text{};
  CaptureRect Rect{};

  static constexpr auto kFields =
      std::make_tuple(Field("id", &ElementCapture::ID), Field("timestamp", &ElementCapture::Timestamp),
                      Field("url", &ElementCapture::URL), Field("summary", &ElementCapture::Summary),
                      Field("selector", &ElementCapture::Selector), Field("tag", &ElementCapture::Tag),
                      Field("element_id", &ElementCapture::ElementID, kOmitEmpty),
                      Field("classes", &ElementCapture::Classes, kOmitEmpty),
                      Field("text", &ElementCapture::Text, kOmitEmpty), Field("rect", &ElementCapture::Rect));
};

struct SketchCapture {
  std::string ID{};
  Time Timestamp{};
  std::string URL{};
  std::string Summary{};
  int ElementCount = 0;
  nlohmann::json Sketch{};
  std::string ImageData{};  // left empty, as SketchEntry's
  std::string FilePath{};

  static constexpr auto kFields = std::make_tuple(
      Field("id", &SketchCapture::ID), Field("timestamp", &SketchCapture::Timestamp), Field("url", &SketchCapture::URL),
      Field("summary", &SketchCapture::Summary), Field("element_count", &SketchCapture::ElementCount),
      Field("sketch", &SketchCapture::Sketch, kOmitEmpty), Field("image_data", &SketchCapture::ImageData, kOmitEmpty),
      Field("file_path", &SketchCapture::FilePath, kOmitEmpty));
};

// One slot of the log: its kind and the record of that kind. The records
// are immutable once logged, so copies handed out by Query share them with
// the log (and with each other) safely.
struct LogEntry {
  LogEntryType Type{};
  std::shared_ptr<const HTTPLogEntry> HTTP{};
  std::shared_ptr<const FrontendError> Error{};
  std::shared_ptr<const PerformanceMetric> Performance{};
  std::shared_ptr<const CustomLog> Custom{};
  std::shared_ptr<const proxy::Screenshot> Screenshot{};
  std::shared_ptr<const ExecutionResult> Execution{};
  std::shared_ptr<const ExecutionResponse> Response{};
  std::shared_ptr<const InteractionEvent> Interaction{};
  std::shared_ptr<const MutationEvent> Mutation{};
  std::shared_ptr<const proxy::PanelMessage> PanelMessage{};
  std::shared_ptr<const SketchEntry> Sketch{};
  std::shared_ptr<const proxy::ScreenshotCapture> ScreenshotCapture{};
  std::shared_ptr<const proxy::ElementCapture> ElementCapture{};
  std::shared_ptr<const proxy::SketchCapture> SketchCapture{};

  // The Timestamp of the record its kind designates; the zero time for an
  // unknown kind or a missing record.
  Time When() const;

  static constexpr auto kFields = std::make_tuple(
      Field("type", &LogEntry::Type), Field("http", &LogEntry::HTTP, kOmitEmpty),
      Field("error", &LogEntry::Error, kOmitEmpty), Field("performance", &LogEntry::Performance, kOmitEmpty),
      Field("custom", &LogEntry::Custom, kOmitEmpty), Field("screenshot", &LogEntry::Screenshot, kOmitEmpty),
      Field("execution", &LogEntry::Execution, kOmitEmpty), Field("response", &LogEntry::Response, kOmitEmpty),
      Field("interaction", &LogEntry::Interaction, kOmitEmpty), Field("mutation", &LogEntry::Mutation, kOmitEmpty),
      Field("panel_message", &LogEntry::PanelMessage, kOmitEmpty), Field("sketch", &LogEntry::Sketch, kOmitEmpty),
      Field("screenshot_capture", &LogEntry::ScreenshotCapture, kOmitEmpty),
      Field("element_capture", &LogEntry::ElementCapture, kOmitEmpty),
      Field("sketch_capture", &LogEntry::SketchCapture, kOmitEmpty));
};

// A query of the log. Every condition is optional; a condition about one
// kind (methods, URL, status, interaction or mutation types) never excludes
// entries of other kinds. Limit is carried for the callers, which apply it.
struct LogFilter {
  std::vector<std::string> Types{};
  std::vector<std::string> Methods{};
  std::string URLPattern{};  // plain, case-sensitive substring of the URL
  std::vector<int> StatusCodes{};
  std::optional<Time> Since{};
  std::optional<Time> Until{};
  int Limit = 0;
  std::vector<std::string> InteractionTypes{};
  std::vector<std::string> MutationTypes{};

  bool Matches(const LogEntry& entry) const;

  static constexpr auto kFields = std::make_tuple(
      Field("types", &LogFilter::Types, kOmitEmpty), Field("methods", &LogFilter::Methods, kOmitEmpty),
      Field("url_pattern", &LogFilter::URLPattern, kOmitEmpty),
      Field("status_codes", &LogFilter::StatusCodes, kOmitEmpty), Field("since", &LogFilter::Since, kOmitEmpty),
      Field("until", &LogFilter::Until, kOmitEmpty), Field("limit", &LogFilter::Limit, kOmitEmpty),
      Field("interaction_types", &LogFilter::InteractionTypes, kOmitEmpty),
      Field("mutation_types", &LogFilter::MutationTypes, kOmitEmpty));
};

struct LoggerStats {
  int64_t TotalEntries = 0;      // written since creation or the last Clear
  int64_t AvailableEntries = 0;  // held now
  int64_t MaxSize = 0;
  int64_t Dropped = 0;  // overwritten

  static constexpr auto kFields = std::make_tuple(
      Field("total_entries", &LoggerStats::TotalEntries), Field("available_entries", &LoggerStats::AvailableEntries),
      Field("max_size", &LoggerStats::MaxSize), Field("dropped", &LoggerStats::Dropped));
};

// The store. Logging claims a slot with an atomic counter and writes it
// under a short write lock; queries read under the read lock. Safe for any
// number of concurrent writers and readers.
class TrafficLogger {
 public:
  // maxSize slots are allocated now and never grow; a size of zero or less
  // means kDefaultLogSize.
  explicit TrafficLogger(int maxSize);

  void LogHTTP(HTTPLogEntry entry);
  void LogError(FrontendError entry);
  void LogPerformance(PerformanceMetric entry);
  void LogCustom(CustomLog entry);
  void LogScreenshot(proxy::Screenshot entry);
  void LogExecution(ExecutionResult entry);
  void LogResponse(ExecutionResponse entry);
  void LogInteraction(InteractionEvent entry);
  void LogMutation(MutationEvent entry);
  void LogPanelMessage(proxy::PanelMessage entry);
  void LogSketch(SketchEntry entry);
  void LogScreenshotCapture(proxy::ScreenshotCapture entry);
  void LogElementCapture(proxy::ElementCapture entry);
  void LogSketchCapture(proxy::SketchCapture entry);
  // For writers that build the entry themselves (its kind and the one record
  // of that kind set), e.g. to share a record with the page tracker.
  void Log(LogEntry entry);

  // Copies of the matching entries in slot order: chronological until the
  // log first wraps, then the newest (in the lowest slots) before the older
  // ones. Limit is not applied.
  std::vector<LogEntry> Query(const LogFilter& filter) const;
  void Clear();
  LoggerStats Stats() const;

 private:
  std::vector<LogEntry> entries_;
  const int maxSize_;
  std::atomic<int64_t> head_{0};
  std::atomic<int64_t> count_{0};
  mutable std::shared_mutex mu_;
};

std::unique_ptr<TrafficLogger> NewTrafficLogger(int maxSize);

}  // namespace zelk::proxy
