// Fuzz target for the MCP server's reader: the input is what a client
// writes on the server's standard input, served by the real loop
// (Server::ServeStream) from memory in reads of a few bytes, with a few
// cheap tools registered. Tool calls run inline, so the answers come in the
// order of the lines that asked.
//
// Invariants: serving succeeds; every output line is one JSON-RPC message
// (a JSON object with "jsonrpc":"2.0", an id, and a result or a well-formed
// error); each input line, judged on its own, gets what it should: a request
// with a valid id exactly one answer with that id, a notification or a
// client's response nothing, a line that is not JSON the parse error -32700
// and a line that is JSON but no message the invalid request -32600 (both
// with a null id); and the lines after a bad one are still answered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/json_reader.h"
#include "internal/mcp/server.h"

namespace zelk::fuzz {
namespace {

using json = nlohmann::json;

struct EchoInput {
  std::string Text;
  int Times = 0;
  static constexpr auto kFields =
      std::make_tuple(Field("text", &EchoInput::Text), Field("times", &EchoInput::Times, kOmitEmpty));
};
struct EchoOutput {
  std::string Text;
  int Count = 0;
  static constexpr auto kFields = std::make_tuple(Field("text", &EchoOutput::Text), Field("count", &EchoOutput::Count));
};

mcp::Server& server() {
  static mcp::Server* s = [] {
    auto* srv = new mcp::Server({"fuzz", "1.0", "A server for fuzzing."});
    srv->AddTool(mcp::MakeTool<EchoInput, EchoOutput>(
        "echo", "Echoes its text.", [](const Context&, const EchoInput& in) -> Result<EchoOutput> {
          if (in.Times < 0) return Fail("times must not be negative");
          return EchoOutput{in.Text, in.Times};
        }));
    mcp::Tool raw;
    raw.Name = "raw";
    raw.Description = "Any arguments; answers with their size, or breaks its output promise.";
    raw.OutputSchema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}};
    raw.Handler = [](const Context&, const json& args) {
      if (args.contains("break")) return mcp::ToolResult{nlohmann::ordered_json{{"n", "x"}}, {}, false};
      if (args.contains("throw")) throw std::runtime_error("asked to throw");
      return mcp::ToolResult{nlohmann::ordered_json{{"n", args.size()}}, {}, false};
    };
    srv->AddTool(std::move(raw));
    return srv;
  }();
  return *s;
}

// What one input line must get.
struct Expect {
  enum Kind { kNothing, kParseError, kInvalidRequest, kAnswer } kind = kNothing;
  json id;  // kInvalidRequest and kAnswer: the id the answer carries
};

bool validId(const json& id) { return id.is_string() || id.is_number_integer(); }

Expect judge(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  if (JSONNestedTooDeep(line)) return {Expect::kParseError, nullptr};
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded()) return {Expect::kParseError, nullptr};
  if (!msg.is_object()) return {Expect::kInvalidRequest, nullptr};
  auto id = msg.find("id");
  const bool hasId = id != msg.end();
  const json answerId = hasId && validId(*id) ? *id : json(nullptr);
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") return {Expect::kInvalidRequest, answerId};
  auto method = msg.find("method");
  if (method == msg.end()) {
    if (hasId && (msg.contains("result") || msg.contains("error"))) return {};
    return {Expect::kInvalidRequest, answerId};
  }
  if (!method->is_string()) return {Expect::kInvalidRequest, answerId};
  if (hasId && !validId(*id)) return {Expect::kInvalidRequest, nullptr};
  if (!hasId) return {};
  return {Expect::kAnswer, *id};
}

// Each output line: one JSON-RPC message, parsed.
json checkMessage(std::string_view line) {
  Check(!line.empty() && line.back() == '\n', "output not ended by a newline", line);
  Check(line.find('\n') == line.size() - 1, "one write holds several lines", line);
  json msg = json::parse(line, nullptr, false);
  Check(!msg.is_discarded() && msg.is_object(), "output line is not a JSON object", line);
  auto version = msg.find("jsonrpc");
  Check(version != msg.end() && *version == "2.0", "output line without \"jsonrpc\":\"2.0\"", line);
  Check(msg.contains("id"), "answer without an id", line);
  Check(msg.contains("result") != msg.contains("error"), "answer without exactly one of result and error", line);
  if (auto err = msg.find("error"); err != msg.end()) {
    Check(err->is_object() && err->contains("code") && (*err)["code"].is_number_integer(), "error without a code",
          line);
    Check(err->contains("message") && (*err)["message"].is_string(), "error without a message", line);
  }
  return msg;
}

int codeOf(const json& msg) {
  auto err = msg.find("error");
  return err == msg.end() ? 0 : (*err)["code"].get<int>();
}

void fuzzOne(std::string_view data) {
  std::vector<std::string> out;
  const size_t step = 1 + data.size() % 11;
  size_t pos = 0;
  auto read = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({step, len, data.size() - pos});
    data.copy(buf, n, pos);
    pos += n;
    return n;
  };
  auto write = [&](std::string_view line) -> Result<> {
    out.emplace_back(line);
    return {};
  };
  auto served = server().ServeStream(Context::Background(), read, write);
  if (!served) Violated("serving failed: " + served.error().Message(), data);
  Check(pos == data.size(), "serving ended before the input did");

  // The lines as the protocol frames them; a last line without its newline
  // still counts.
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = data.find('\n', at);
    lines.push_back(data.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }

  size_t next = 0;
  for (std::string_view line : lines) {
    const Expect want = judge(line);
    if (want.kind == Expect::kNothing) continue;
    if (next >= out.size()) Violated("a line got no answer", line);
    const json msg = checkMessage(out[next++]);
    const std::string got = msg.dump();
    switch (want.kind) {
      case Expect::kParseError:
        Check(codeOf(msg) == mcp::kParseError && msg["id"].is_null(), "malformed line without a parse error",
              std::string(line) + " -> " + got);
        break;
      case Expect::kInvalidRequest:
        Check(codeOf(msg) == mcp::kInvalidRequest && msg["id"] == want.id, "bad message without an invalid request",
              std::string(line) + " -> " + got);
        break;
      case Expect::kAnswer:
        Check(msg["id"] == want.id, "request answered with another id", std::string(line) + " -> " + got);
        Check(codeOf(msg) != mcp::kParseError, "a request that parsed answered with a parse error", got);
        break;
      case Expect::kNothing: break;
    }
  }
  if (next < out.size()) Violated("an answer no line asked for", out[next]);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
