// An MCP server with three demo tools, for driving the MCP layer from the
// official client in the end-to-end tests: `echo` (records in and out),
// `fail` (an error result) and `slow` (waits, and stops when cancelled).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/mcp/server.h"

namespace {

using zelk::Context;
using zelk::Field;
using zelk::kOmitEmpty;
using zelk::Result;

// A call that leaves out times keeps the default 0, which the echo handler then treats as one
// repetition.
struct EchoInput {
  std::string Text;
  int Times = 0;
  std::vector<std::string> Tags;
  static constexpr auto kFields = std::make_tuple(
      Field("text", &EchoInput::Text, false, "Text to echo"),
      Field("times", &EchoInput::Times, kOmitEmpty, "How many times to repeat it (default 1)"),
      Field("tags", &EchoInput::Tags, kOmitEmpty, "Labels passed through"));
};

// Also the declared output type of the fail tool, whose handler returns only errors and so never
// fills one in.
struct EchoOutput {
  std::string Text;
  int Count = 0;
  std::vector<std::string> Tags;
  static constexpr auto kFields =
      std::make_tuple(Field("text", &EchoOutput::Text), Field("count", &EchoOutput::Count),
                      Field("tags", &EchoOutput::Tags, kOmitEmpty));
};

struct FailInput {
  std::string Message;
  static constexpr auto kFields = std::make_tuple(Field("message", &FailInput::Message, kOmitEmpty));
};

struct SlowInput {
  int64_t Ms = 0;
  static constexpr auto kFields = std::make_tuple(Field("ms", &SlowInput::Ms, false, "Milliseconds to wait"));
};

struct SlowOutput {
  bool Cancelled = false;
  static constexpr auto kFields = std::make_tuple(Field("cancelled", &SlowOutput::Cancelled));
};

}  // namespace

int main() {
  using namespace zelk::mcp;
  Server server({"mcp-demo", "1.2.3", "Demo tools for testing the MCP layer."});
  server.AddTool(MakeTool<EchoInput, EchoOutput>(
      "echo", "Echo the text, repeated.", [](const Context&, const EchoInput& in) -> Result<EchoOutput> {
        // Zero and negative counts become 1, so Times = 0 or -3 both give the text once.
        int times = in.Times > 0 ? in.Times : 1;
        // Count reports the repetitions really made, not the number asked for: Times = 0 answers
        // with count 1. Text starts empty because the loop appends to it.
        EchoOutput out{"", times, in.Tags};
        for (int i = 0; i < times; ++i) out.Text += in.Text;
        return out;
      }));
  server.AddTool(MakeTool<FailInput, EchoOutput>(
      "fail", "Always fails.", [](const Context&, const FailInput& in) -> Result<EchoOutput> {
        // An empty message falls back to fixed text, so the error always says something.
        return zelk::Fail(zelk::Error(in.Message.empty() ? "it failed" : in.Message));
      }));
  server.AddTool(MakeTool<SlowInput, SlowOutput>("slow", "Waits, or stops early when cancelled.",
                                                 [](const Context& ctx, const SlowInput& in) -> Result<SlowOutput> {
                                                   // What WaitFor returns goes straight into Cancelled,
                                                   // so the handler answers with a normal result, not
                                                   // an error, when the wait is cut short.
                                                   return SlowOutput{ctx.WaitFor(std::chrono::milliseconds(in.Ms))};
                                                 }));
  zelk::Logf("mcp demo server starting");
  // The tools are registered before Serve starts. A failed Serve gives exit status 1, and the
  // "stopped" line is logged only after a successful return.
  if (auto r = server.Serve(Context::Background()); !r) {
    zelk::Logf("Server error: {}", r.error());
    return 1;
  }
  zelk::Logf("mcp demo server stopped");
  return 0;
}
