// The records that travel as JSON in the data part: the detailed error body
// the daemon sends with ERR, and the request payloads that clients send with
// RUN-JSON, PROC LIST, PROXY LIST, PROXY TOAST and PROXYLOG QUERY. Each has
// one field table, so ToJson/EncodeJSON and DecodeJSON (internal/base/
// record.h) give the same keys, order and omission rules on both sides.
// OutputFilter, the filter of PROC OUTPUT, is shared here too: it travels
// as words, or as JSON in the data part when a text of it cannot.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/record.h"
#include "internal/protocol/protocol.h"

namespace zelk::protocol {

// The JSON body of a detailed ERR reply.
struct StructuredError {
  ErrorCode Code;
  std::string Message;
  std::string Command;
  std::string Action;
  std::vector<std::string> ValidActions;
  std::string Param;
  std::vector<std::string> ValidParams;

  bool operator==(const StructuredError&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("code", &StructuredError::Code), Field("message", &StructuredError::Message),
      Field("command", &StructuredError::Command, kOmitEmpty), Field("action", &StructuredError::Action, kOmitEmpty),
      Field("valid_actions", &StructuredError::ValidActions, kOmitEmpty),
      Field("param", &StructuredError::Param, kOmitEmpty),
      Field("valid_params", &StructuredError::ValidParams, kOmitEmpty));
};

// The data of RUN-JSON.
struct RunConfig {
  std::string ID;
  std::string Path;
  std::string Mode;
  std::string ScriptName;
  bool Raw = false;
  std::string Command;
  std::vector<std::string> Args;

  bool operator==(const RunConfig&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("id", &RunConfig::ID), Field("path", &RunConfig::Path), Field("mode", &RunConfig::Mode),
      Field("script_name", &RunConfig::ScriptName, kOmitEmpty), Field("raw", &RunConfig::Raw, kOmitEmpty),
      Field("command", &RunConfig::Command, kOmitEmpty), Field("args", &RunConfig::Args, kOmitEmpty));
};

// The optional data of PROC LIST and PROXY LIST.
struct DirectoryFilter {
  std::string Directory;
  bool Global = false;

  bool operator==(const DirectoryFilter&) const = default;

  static constexpr auto kFields = std::make_tuple(Field("directory", &DirectoryFilter::Directory, kOmitEmpty),
                                                  Field("global", &DirectoryFilter::Global, kOmitEmpty));
};

// How PROC OUTPUT filters captured output. It travels as words of the
// command ("stream=stderr", "tail=50", "head=10", "grep=PATTERN", "grep_v");
// a pattern or stream that a word cannot carry (white space, ";;") travels
// instead as this record's JSON in the data part, {"grep":"ready in"}.
struct OutputFilter {
  std::string Stream;  // "stdout", "stderr", anything else for both
  int Tail = 0;        // keep only the last N lines when positive
  int Head = 0;        // keep only the first N lines when positive
  std::string Grep;    // regular expression, empty for none
  bool GrepV = false;  // keep the lines that do not match instead

  bool operator==(const OutputFilter&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("stream", &OutputFilter::Stream, kOmitEmpty), Field("tail", &OutputFilter::Tail, kOmitEmpty),
      Field("head", &OutputFilter::Head, kOmitEmpty), Field("grep", &OutputFilter::Grep, kOmitEmpty),
      Field("grep_v", &OutputFilter::GrepV, kOmitEmpty));
};

// The data of DETECT when its path cannot travel as a word.
struct DetectConfig {
  std::string Path;

  bool operator==(const DetectConfig&) const = default;

  static constexpr auto kFields = std::make_tuple(Field("path", &DetectConfig::Path));
};

// The data of PROXY TOAST.
struct ToastConfig {
  std::string Type;
  std::string Title;
  std::string Message;
  int64_t Duration = 0;  // milliseconds

  bool operator==(const ToastConfig&) const = default;

  static constexpr auto kFields =
      std::make_tuple(Field("type", &ToastConfig::Type), Field("title", &ToastConfig::Title, kOmitEmpty),
                      Field("message", &ToastConfig::Message), Field("duration", &ToastConfig::Duration, kOmitEmpty));
};

// The optional data of PROXYLOG QUERY.
struct LogQueryFilter {
  std::vector<std::string> Types;
  std::vector<std::string> Methods;
  std::string URLPattern;
  std::vector<int> StatusCodes;
  std::string Since;
  std::string Until;
  int Limit = 0;

  bool operator==(const LogQueryFilter&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("types", &LogQueryFilter::Types, kOmitEmpty), Field("methods", &LogQueryFilter::Methods, kOmitEmpty),
      Field("url_pattern", &LogQueryFilter::URLPattern, kOmitEmpty),
      Field("status_codes", &LogQueryFilter::StatusCodes, kOmitEmpty),
      Field("since", &LogQueryFilter::Since, kOmitEmpty), Field("until", &LogQueryFilter::Until, kOmitEmpty),
      Field("limit", &LogQueryFilter::Limit, kOmitEmpty));
};

}  // namespace zelk::protocol
