// A small Model Context Protocol server: JSON-RPC 2.0 over a pair of file
// descriptors (standard input and output by default), one message per line.
// It answers the initialize handshake (protocol version negotiation, server
// name, version and instructions, the tools capability), ping, tools/list
// and tools/call, and honours notifications/cancelled. It knows nothing of
// the tools it serves: each Tool brings its schemas and a handler, usually
// made by MakeTool from an input and an output record so that the schemas
// and the JSON encoding come from the same field table.
//
// Arguments are checked against the tool's input schema before its handler
// runs; a violation is answered with the JSON-RPC error -32602 whose message
// names the field. A handler's failure is a result flagged isError with one
// text. Tool calls run concurrently, each on its own thread with a Context
// that ends when the client cancels the request or serving ends; the other
// methods are answered at once, so a slow tool never delays a ping.
//
// Threads: Serve reads on the caller's thread; each tool call, being
// blocking code (a daemon request, a wait for a process), runs on a thread
// of the Server's ThreadGroup; a thread per call costs nothing next to the
// call. Serve waits a short grace for the calls at its end, and the Server's
// destructor joins any that took longer. With
// kMaxRunningCalls calls running, a further call is refused with kServerBusy
// instead of holding up the reading of pings and cancellations. Only
// protocol messages are written to the output, each as one whole line.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/thread_group.h"

namespace zelk::mcp {

// Protocol revisions we speak, newest first. A client asking for any of them
// gets it; any other request is answered with the newest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions.front();

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// From the range JSON-RPC leaves to servers: a tool call refused because
// every call slot is taken.
inline constexpr int kServerBusy = -32000;

// What the initialize result tells the client about us.
struct ServerInfo {
  std::string Name;
  std::string Version;
  std::string Instructions;  // left out of the result when empty
};

// The outcome of one tool call.
struct ToolResult {
  // The structured content: a JSON object, or null for a result that is only
  // text (and for every error result).
  nlohmann::ordered_json Structured;
  // The one text content; when empty, the JSON text of Structured.
  std::string Text;
  bool IsError = false;

  // A failure the caller should read: isError with the message as its text.
  static ToolResult Error(std::string message) { return ToolResult{nullptr, std::move(message), true}; }
  static ToolResult OfText(std::string text) { return ToolResult{nullptr, std::move(text), false}; }
  template <RecordType R>
  static ToolResult Of(const R& record) {
    return ToolResult{ToJson(record), {}, false};
  }
};

// Runs one call with arguments that have passed the input schema. It may
// block; it should return soon after ctx is done.
using ToolHandler = std::function<ToolResult(const Context& ctx, const nlohmann::json& args)>;

struct Tool {
  std::string Name;
  std::string Title;  // optional display name
  std::string Description;
  // An object schema; null accepts any object. A non-null OutputSchema is a
  // promise: every successful result's structured content must match it.
  nlohmann::ordered_json InputSchema;
  nlohmann::ordered_json OutputSchema;
  nlohmann::ordered_json Annotations;  // optional behaviour hints, sent as given
  ToolHandler Handler;
};

// A tool whose schemas come from its input and output records. The arguments
// are decoded into In; a failed Result becomes an error result with the
// error's message, a successful one the record as structured content.
template <RecordType In, RecordType Out>
Tool MakeTool(std::string name, std::string description,
              std::function<Result<Out>(const Context& ctx, const In& input)> handler) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Description = std::move(description);
  tool.InputSchema = JsonSchema<In>();
  tool.OutputSchema = JsonSchema<Out>();
  tool.Handler = [handler = std::move(handler)](const Context& ctx, const nlohmann::json& args) {
    auto input = FromJson<In>(args);
    if (!input) return ToolResult::Error("invalid arguments: " + input.error().Message());
    auto output = handler(ctx, *input);
    if (!output) return ToolResult::Error(output.error().Message());
    return ToolResult::Of(*output);
  };
  return tool;
}

class Server {
 public:
  explicit Server(ServerInfo info);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool; tools are listed in the order added, and a tool added
  // under a name already taken replaces the earlier one. Add tools before
  // Serve: a running Serve keeps the set it started with.
  void AddTool(Tool tool);

  // Reads requests from inFd and writes responses to outFd until the input
  // ends (success) or ctx is done (ctx's error). A broken output ends serving
  // with the write error. When serving ends every running call's context is
  // cancelled and Serve waits up to kShutdownGrace for the handlers; results
  // that arrive later are dropped, and the destructor waits for those late
  // handlers to return. Neither descriptor is closed. SIGPIPE is
  // set to be ignored so that a client that goes away cannot kill us.
  Result<> Serve(const Context& ctx, int inFd = 0, int outFd = 1);

  // A stream that is no descriptor: a reader fills the buffer and gives the
  // count, 0 at the end of the input; a writer takes one whole output line.
  using StreamReader = std::function<Result<size_t>(char* buf, size_t len)>;
  using StreamWriter = std::function<Result<>(std::string_view line)>;

  // Serves such a stream as Serve serves descriptors, with one difference:
  // everything runs on the caller's thread, each tool call before the next
  // line is read, so the output follows the input's order. For tests,
  // fuzzing and hosts that bring their own transport. Cancellation is seen
  // between reads; a read error ends serving with that error.
  Result<> ServeStream(const Context& ctx, const StreamReader& read, StreamWriter write);

  static constexpr auto kShutdownGrace = std::chrono::seconds(2);
  // Beyond this many running tool calls, a further call is answered at once
  // with kServerBusy; reading never waits for a slot.
  static constexpr int kMaxRunningCalls = 64;

 private:
  ServerInfo info_;
  std::vector<Tool> tools_;
  // The call threads of every Serve; the destructor joins those still
  // running, so that no handler outlives what it uses.
  ThreadGroup calls_;
};

}  // namespace zelk::mcp
