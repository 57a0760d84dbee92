#include "internal/mcp/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/mcp/schema.h"

namespace zelk::mcp {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Request ids are strings or integers; anything else is answered with null.
ojson toOrdered(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer()) return id.get<int64_t>();
  return nullptr;
}

bool validId(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

ojson response(const ojson& id, ojson result) {
  ojson r = ojson::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

ojson errorResponse(const ojson& id, int code, std::string message) {
  ojson r = ojson::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = ojson{{"code", code}, {"message", std::move(message)}};
  return r;
}

ojson textContent(std::string text) {
  return ojson::array({ojson{{"type", "text"}, {"text", std::move(text)}}});
}

std::string_view negotiate(const json& params) {
  auto it = params.find("protocolVersion");
  if (it != params.end() && it->is_string()) {
    const auto& asked = it->get_ref<const std::string&>();
    for (auto v : kProtocolVersions)
      if (v == asked) return v;
  }
  return kLatestProtocolVersion;
}

ojson toolEntry(const Tool& tool) {
  ojson t = ojson::object();
  t["name"] = tool.Name;
  if (!tool.Title.empty()) t["title"] = tool.Title;
  t["description"] = tool.Description;
  t["inputSchema"] = tool.InputSchema.is_object() ? tool.InputSchema : ojson{{"type", "object"}};
  if (tool.OutputSchema.is_object()) t["outputSchema"] = tool.OutputSchema;
  if (!tool.Annotations.is_null()) t["annotations"] = tool.Annotations;
  return t;
}

Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return Fail(Wrap("writing output: %w", ErrnoError(errno)));
  }
  return {};
}

// The state of one Serve: shared with the call threads, so a handler that
// outlives Serve still finds what it touches.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Without threads, each tool call runs on the reading thread before the
  // next line is read.
  Session(const ServerInfo& info, const std::vector<Tool>& tools, ThreadGroup* threads, Server::StreamWriter write,
          Context ctx, Context::CancelFunc cancel)
      : info_(info),
        tools_(tools),
        threads_(threads),
        write_(std::move(write)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {
    toolList_ = ojson::array();
    for (const auto& tool : tools_) toolList_.push_back(toolEntry(tool));
  }

  // An OnDone callback may still be running on the cancelling thread after
  // its registration is dropped, so it holds the session only weakly.
  void WakeWaitersOnDone() {
    wakeWaiters_ = ctx_.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->idle_.notify_all();
      }
    });
  }

  // Takes the next bytes of the input and handles every line they end.
  // Only the new bytes are searched, so a long line that arrives in small
  // reads is not scanned again with every read.
  void Feed(std::string_view chunk) {
    size_t from = input_.size();
    input_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = input_.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      HandleLine(std::string_view(input_).substr(start, nl - start));
    }
    input_.erase(0, start);
  }

  // The input has ended: a last message without its newline still counts.
  void Finish() {
    HandleLine(input_);
    input_.clear();
  }

  void HandleLine(std::string_view line) {
    try {
      handleLine(line);
    } catch (const std::exception& e) {
      // Nothing we call should throw; if it does, the line is lost, not us.
      Logf("MCP: dropped a message: {}", e.what());
    }
  }

  void Send(const ojson& msg) {
    std::string text = DumpJSON(msg);
    text += '\n';
    bool broke = false;
    {
      std::lock_guard lock(writeMu_);
      if (outputClosed_) return;
      if (auto r = write_(text); !r) {
        outputClosed_ = true;
        if (!ended_) {
          writeErr_ = r.error();
          broke = true;
        }
      }
    }
    if (broke) cancel_();  // nobody hears us any more: stop serving
  }

  // From here on a failing write no longer counts as a serving error: the
  // client has finished with us.
  void End() {
    std::lock_guard lock(writeMu_);
    ended_ = true;
  }

  // Waits until no call runs or the grace has passed; then drops whatever
  // the stragglers send.
  void Drain(Context::Clock::duration grace) {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, grace, [&] { return running_ == 0; }))
      Logf("MCP: {} tool call(s) still running at shutdown; their results are dropped", running_);
    lock.unlock();
    // Not under writeMu_: a writer stuck on a client that stopped reading
    // must not keep Serve from returning.
    outputClosed_ = true;
  }

  std::optional<Error> WriteError() {
    std::lock_guard lock(writeMu_);
    return writeErr_;
  }

 private:
  struct Call {
    Context::CancelFunc cancel;
    bool cancelled = false;
  };

  void handleLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return;

    // Refused before parsing: copying a value nested this deep would
    // overflow the stack.
    if (auto depth = CheckJSONDepth(line); !depth) {
      Send(errorResponse(nullptr, kParseError, fmt::format("parse error: {}", depth.error().Message())));
      return;
    }
    json msg;
    try {
      msg = json::parse(line);
    } catch (const json::exception& e) {
      // A syntax error, or a number too large for a double.
      std::string what = e.what();
      if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
      if (!what.starts_with("parse error")) what = "parse error: " + what;
      Send(errorResponse(nullptr, kParseError, what));
      return;
    }
    // Batches left the protocol in 2025-06-18; one error answers the whole
    // array, since no single id could carry it.
    if (msg.is_array()) {
      Send(errorResponse(nullptr, kInvalidRequest, "invalid request: batches are not supported"));
      return;
    }
    if (!msg.is_object()) {
      Send(errorResponse(nullptr, kInvalidRequest, "invalid request: not a JSON-RPC message"));
      return;
    }

    auto idIt = msg.find("id");
    bool hasId = idIt != msg.end();
    ojson id = hasId ? toOrdered(*idIt) : ojson(nullptr);
    auto invalid = [&](std::string_view why) {
      Send(errorResponse(id, kInvalidRequest, fmt::format("invalid request: {}", why)));
    };
    auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") return invalid("jsonrpc must be \"2.0\"");
    auto methodIt = msg.find("method");
    if (methodIt == msg.end()) {
      // A response: we never send requests, so there is nothing to match.
      if (hasId && (msg.contains("result") || msg.contains("error"))) return;
      return invalid("missing method");
    }
    if (!methodIt->is_string()) return invalid("method must be a string");
    if (hasId && !validId(*idIt)) return invalid("id must be a string or an integer");
    const std::string& method = methodIt->get_ref<const std::string&>();

    static const json kNoParams = json::object();
    const json* params = &kNoParams;
    if (auto p = msg.find("params"); p != msg.end()) {
      if (!p->is_object()) {
        if (hasId) Send(errorResponse(id, kInvalidParams, "invalid params: params must be an object"));
        return;
      }
      params = &*p;
    }

    if (!hasId) return handleNotification(method, *params);
    if (method == "initialize") return Send(response(id, initializeResult(*params)));
    if (method == "ping") return Send(response(id, ojson::object()));
    if (method == "tools/list") return Send(response(id, ojson{{"tools", toolList_}}));
    if (method == "tools/call") return handleCall(id, *params);
    Send(errorResponse(id, kMethodNotFound, fmt::format("method not found: {}", Quote(method))));
  }

  ojson initializeResult(const json& params) {
    ojson result = ojson::object();
    result["protocolVersion"] = negotiate(params);
    result["capabilities"] = ojson{{"tools", ojson{{"listChanged", false}}}};
    result["serverInfo"] = ojson{{"name", info_.Name}, {"version", info_.Version}};
    if (!info_.Instructions.empty()) result["instructions"] = info_.Instructions;
    return result;
  }

  void handleNotification(const std::string& method, const json& params) {
    if (method != "notifications/cancelled") return;  // initialized and the rest need nothing
    auto it = params.find("requestId");
    if (it == params.end() || !validId(*it)) return;
    Context::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto call = calls_.find(it->dump());
      if (call == calls_.end()) return;  // finished already, or never ours
      call->second.cancelled = true;
      cancel = call->second.cancel;
    }
    cancel();
  }

  void handleCall(const ojson& id, const json& params) {
    auto bad = [&](std::string message) { Send(errorResponse(id, kInvalidParams, "invalid params: " + message)); };
    auto nameIt = params.find("name");
    if (nameIt == params.end() || !nameIt->is_string()) return bad("missing tool name");
    const auto& name = nameIt->get_ref<const std::string&>();
    auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.Name == name; });
    if (tool == tools_.end()) return bad(fmt::format("unknown tool {}", Quote(name)));

    json args = json::object();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) return bad(fmt::format("arguments: expected object, got {}", a->type_name()));
      args = *a;
    }
    if (tool->InputSchema.is_object()) {
      if (auto r = ValidateJson(tool->InputSchema, args); !r) return bad(r.error().Message());
    }

    std::string key = id.dump();
    auto [callCtx, cancel] = Context::WithCancel(ctx_);
    {
      std::unique_lock lock(mu_);
      if (calls_.contains(key)) {
        lock.unlock();
        Send(errorResponse(id, kInvalidRequest, fmt::format("invalid request: request id {} is already in use", key)));
        return;
      }
      // Refused rather than waited for: the reader must stay free to read
      // pings and the cancellations that would free a slot.
      if (running_ >= Server::kMaxRunningCalls) {
        lock.unlock();
        Send(errorResponse(id, kServerBusy,
                           fmt::format("server busy: {} tool calls are already running; retry when one has finished",
                                       Server::kMaxRunningCalls)));
        return;
      }
      calls_[key] = Call{cancel};
      ++running_;
    }
    if (threads_ == nullptr) return runCall(*tool, id, key, args, callCtx);
    auto started = threads_->Go([self = shared_from_this(), tool = &*tool, id, key, args = std::move(args), callCtx] {
      self->runCall(*tool, id, key, args, callCtx);
    });
    if (!started) {
      finishCall(key);
      Send(errorResponse(id, kInternalError, fmt::format("internal error: cannot start the call: {}", started.error())));
    }
  }

  void runCall(const Tool& tool, const ojson& id, const std::string& key, const json& args, const Context& ctx) {
    ojson reply;
    try {
      auto result = callResult(tool, tool.Handler(ctx, args));
      reply = result ? response(id, std::move(*result)) : errorResponse(id, kInternalError, result.error().Message());
    } catch (const std::exception& e) {
      Logf("MCP: tool {} failed: {}", Quote(tool.Name), e.what());
      reply = errorResponse(id, kInternalError, fmt::format("internal error: tool {} failed", Quote(tool.Name)));
    }
    bool cancelled = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) cancelled = it->second.cancelled;
    }
    // A request the client cancelled gets no answer: it has stopped waiting.
    if (!cancelled) Send(reply);
    finishCall(key);
  }

  Result<ojson> callResult(const Tool& tool, ToolResult r) {
    ojson result = ojson::object();
    if (r.IsError) {
      result["content"] = textContent(std::move(r.Text));
      result["isError"] = true;
      return result;
    }
    if (!r.Structured.is_null() && !r.Structured.is_object())
      return Fail("internal error: tool {} returned structured content that is not an object", Quote(tool.Name));
    if (tool.OutputSchema.is_object()) {
      if (auto v = ValidateJson(tool.OutputSchema, r.Structured); !v) {
        // The tool broke its own promise: a fault to fix, so say so loudly.
        Logf("MCP: tool {} returned output that does not match its schema: {}", Quote(tool.Name), v.error());
        return Fail("internal error: tool {} returned output that does not match its schema: {}", Quote(tool.Name),
                    v.error().Message());
      }
    }
    result["content"] = textContent(r.Text.empty() ? DumpJSON(r.Structured) : std::move(r.Text));
    if (!r.Structured.is_null()) result["structuredContent"] = std::move(r.Structured);
    return result;
  }

  void finishCall(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
    --running_;
    idle_.notify_all();
  }

  ServerInfo info_;
  std::vector<Tool> tools_;
  ThreadGroup* threads_;  // the Server's, which outlives every call; null: calls run inline
  ojson toolList_;
  Server::StreamWriter write_;
  std::string input_;  // the bytes of a line not yet ended
  Context ctx_;
  Context::CancelFunc cancel_;

  std::mutex mu_;  // guards calls_ and running_
  std::condition_variable idle_;
  std::map<std::string, Call> calls_;  // by the id's JSON text, so 1 and "1" differ
  int running_ = 0;
  Context::Registration wakeWaiters_;

  std::mutex writeMu_;  // one whole message at a time on the output
  std::atomic<bool> outputClosed_ = false;
  bool ended_ = false;
  std::optional<Error> writeErr_;
};

}  // namespace

Server::Server(ServerInfo info) : info_(std::move(info)) {}
Server::~Server() = default;

void Server::AddTool(Tool tool) {
  auto same = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.Name == tool.Name; });
  if (same != tools_.end()) *same = std::move(tool);
  else tools_.push_back(std::move(tool));
}

Result<> Server::Serve(const Context& ctx, int inFd, int outFd) {
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

  // Shared with the OnDone callback, which may outlive its registration.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return Fail(Wrap("eventfd: %w", ErrnoError(errno)));
  auto [serveCtx, cancel] = Context::WithCancel(ctx);
  auto session = std::make_shared<Session>(info_, tools_, &calls_,
                                           [outFd](std::string_view text) { return writeAll(outFd, text); },
                                           serveCtx, cancel);
  session->WakeWaitersOnDone();
  auto wakeReader = serveCtx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
  });

  std::optional<Error> readErr;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {wake->get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readErr = Wrap("poll: %w", ErrnoError(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(inFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      readErr = Wrap("reading input: %w", ErrnoError(errno));
      break;
    }
    if (n == 0) {
      session->Finish();
      break;
    }
    session->Feed(std::string_view(chunk, static_cast<size_t>(n)));
  }

  session->End();
  cancel();
  session->Drain(kShutdownGrace);
  wakeReader.Reset();

  if (auto err = session->WriteError()) return Fail(*err);
  if (readErr) return Fail(*readErr);
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

Result<> Server::ServeStream(const Context& ctx, const StreamReader& read, StreamWriter write) {
  auto [serveCtx, cancel] = Context::WithCancel(ctx);
  auto session = std::make_shared<Session>(info_, tools_, nullptr, std::move(write), serveCtx, cancel);
  std::optional<Error> readErr;
  char chunk[65536];
  while (!serveCtx.Err()) {
    auto n = read(chunk, sizeof chunk);
    if (!n) {
      readErr = Wrap("reading input: %w", n.error());
      break;
    }
    if (*n == 0) {
      session->Finish();
      break;
    }
    session->Feed(std::string_view(chunk, *n));
  }
  session->End();
  cancel();

  if (auto err = session->WriteError()) return Fail(*err);
  if (readErr) return Fail(*readErr);
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

}  // namespace zelk::mcp
