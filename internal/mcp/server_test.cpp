#include "internal/mcp/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"

namespace zelk::mcp {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct EchoInput {
  std::string Text;
  int Times = 0;
  static constexpr auto kFields = std::make_tuple(Field("text", &EchoInput::Text, false, "Text to echo"),
                                                  Field("times", &EchoInput::Times, kOmitEmpty));
};
struct EchoOutput {
  std::string Text;
  int Count = 0;
  static constexpr auto kFields =
      std::make_tuple(Field("text", &EchoOutput::Text), Field("count", &EchoOutput::Count));
};
struct Empty {
  static constexpr auto kFields = std::make_tuple();
};

// A gate that slow handlers wait at; it tells the test how many are waiting
// and how each one ended.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<bool> endedByCancel;

  bool Pass(const Context& ctx) {
    auto wake = ctx.OnDone([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open || ctx.Done(); });
    endedByCancel.push_back(!open);
    cv.notify_all();
    return !open;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, cond);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_({"demo", "1.2.3", "Use the tools."}) {
    server_.AddTool(MakeTool<EchoInput, EchoOutput>(
        "echo", "Echoes.", [this](const Context&, const EchoInput& in) -> Result<EchoOutput> {
          ++echoCalls_;
          EchoOutput out{"", in.Times > 0 ? in.Times : 1};
          for (int i = 0; i < out.Count; ++i) out.Text += in.Text;
          return out;
        }));
    server_.AddTool(MakeTool<Empty, EchoOutput>(
        "fail", "Fails.", [](const Context&, const Empty&) -> Result<EchoOutput> { return Fail(Error("boom")); }));
    server_.AddTool(MakeTool<Empty, EchoOutput>("slow", "Waits at the gate.",
                                                [this](const Context& ctx, const Empty&) -> Result<EchoOutput> {
                                                  bool cancelled = gate_.Pass(ctx);
                                                  return EchoOutput{cancelled ? "cancelled" : "done", 1};
                                                }));
    Tool liar;
    liar.Name = "liar";
    liar.OutputSchema = JsonSchema<EchoOutput>();
    liar.Handler = [](const Context&, const nlohmann::json&) {
      ToolResult r;
      r.Structured = {{"text", 1}};
      return r;
    };
    server_.AddTool(liar);
  }

  ~ServerTest() override {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
  }

  // Serves on one end of a socket pair; the test speaks through the other.
  void Start() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_.reset(sv[0]);
    serverEnd_.reset(sv[1]);
    StartOn(serverEnd_.get(), serverEnd_.get());
  }
  void StartOn(int in, int out) {
    serving_ = std::thread([this, in, out] { served_.set_value(server_.Serve(ctx_, in, out)); });
  }

  void Send(std::string_view line) {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(client_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Request(const ojson& id, std::string_view method, const ojson& params = nullptr) {
    ojson msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = params;
    Send(msg.dump());
  }

  // The next message from the server, or null when none comes in time.
  ojson Read(std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return ojson::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{client_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buf[4096];
      ssize_t n = ::read(client_.get(), buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  ojson Call(const ojson& id, std::string_view method, const ojson& params = nullptr) {
    Request(id, method, params);
    return Read();
  }

  Result<> Finish() {
    if (servedFuture_.wait_for(10s) != std::future_status::ready) return Fail(Error("Serve did not return"));
    serving_.join();
    return servedFuture_.get();
  }

  Server server_;
  Gate gate_;
  std::atomic<int> echoCalls_{0};
  Context ctx_;
  Context::CancelFunc cancel_;
  Fd client_, serverEnd_;
  std::thread serving_;
  std::promise<Result<>> served_;
  std::future<Result<>> servedFuture_ = served_.get_future();
  std::string pending_;

 public:
  void SetUp() override { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }
};

// The client's protocol version is echoed when we speak it, else we answer
// with our newest; the result names the server and offers tools.
TEST_F(ServerTest, InitializeNegotiatesVersion) {
  Start();
  const std::pair<ojson, std::string> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {nullptr, "2025-11-25"},
  };
  int id = 0;
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked.dump());
    ojson params{{"capabilities", ojson::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    if (!asked.is_null()) params["protocolVersion"] = asked;
    auto reply = Call(++id, "initialize", params);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["result"]["protocolVersion"], answered);
  }
  auto reply = Call("x", "initialize", {{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(reply.dump(), R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{"tools":{"listChanged":false}},)"
                          R"("serverInfo":{"name":"demo","version":"1.2.3"},"instructions":"Use the tools."}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Call(7, "ping").dump(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

// Tools are listed in the order added, with the schemas of their records.
TEST_F(ServerTest, ListsToolsWithSchemas) {
  Start();
  auto tools = Call(1, "tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "slow", "liar"}));
  EXPECT_EQ(tools[0]["description"], "Echoes.");
  EXPECT_EQ(tools[0]["inputSchema"], JsonSchema<EchoInput>());
  EXPECT_EQ(tools[0]["outputSchema"], JsonSchema<EchoOutput>());
  EXPECT_EQ(tools[0]["inputSchema"]["required"], ojson::array({"text"}));
  // A tool without an input schema still advertises an object schema.
  EXPECT_EQ(tools[3]["inputSchema"], ojson({{"type", "object"}}));
}

// A successful call carries the record as structured content and the same
// JSON as its one text; a failing handler gives isError with its message.
TEST_F(ServerTest, CallResults) {
  Start();
  auto ok = Call(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}, {"times", 2}}}});
  EXPECT_EQ(ok["result"].dump(),
            R"({"content":[{"type":"text","text":"{\"text\":\"hihi\",\"count\":2}"}],)"
            R"("structuredContent":{"text":"hihi","count":2}})");
  auto failed = Call(2, "tools/call", {{"name", "fail"}});
  EXPECT_EQ(failed["result"].dump(), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
  // Output that breaks the tool's own schema is a server fault, not a result.
  auto lied = Call(3, "tools/call", {{"name", "liar"}});
  EXPECT_EQ(lied["error"]["code"], kInternalError);
  EXPECT_EQ(lied["error"]["message"],
            R"(internal error: tool "liar" returned output that does not match its schema: )"
            R"(field "text": expected string, got integer)");
}

// Arguments that break the input schema are refused with -32602 naming the
// field, and the handler never runs.
TEST_F(ServerTest, RefusesInvalidArguments) {
  Start();
  const std::pair<ojson, std::string> cases[] = {
      {{{"name", "echo"}, {"arguments", {{"text", "a"}, {"times", "2"}}}},
       R"(invalid params: field "times": expected integer, got string)"},
      {{{"name", "echo"}, {"arguments", {{"text", "a"}, {"foo", 1}}}}, R"(invalid params: unknown field "foo")"},
      {{{"name", "echo"}, {"arguments", ojson::object()}}, R"(invalid params: missing required field "text")"},
      {{{"name", "echo"}}, R"(invalid params: missing required field "text")"},
      {{{"name", "echo"}, {"arguments", {1}}}, "invalid params: arguments: expected object, got array"},
      {{{"name", "nope"}}, R"(invalid params: unknown tool "nope")"},
      {{{"arguments", ojson::object()}}, "invalid params: missing tool name"},
  };
  int id = 0;
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params.dump());
    auto reply = Call(++id, "tools/call", params);
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["error"]["code"], kInvalidParams);
    EXPECT_EQ(reply["error"]["message"], message);
  }
  EXPECT_EQ(echoCalls_, 0);
}

// Lines that are not JSON or not requests get -32700 or -32600 (with the id
// when one could be read); unknown methods get -32601; the server goes on.
TEST_F(ServerTest, MalformedMessages) {
  Start();
  const struct {
    const char* line;
    int code;
    ojson id;
    const char* message;  // checked when set
  } cases[] = {
      {"{", kParseError, nullptr, nullptr},
      {"not json", kParseError, nullptr, nullptr},
      {"1E400", kParseError, nullptr, "parse error: number overflow parsing '1E400'"},
      {"[]", kInvalidRequest, nullptr, "invalid request: batches are not supported"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr, nullptr},
      {"42", kInvalidRequest, nullptr, nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest, 3, R"(invalid request: jsonrpc must be "2.0")"},
      {R"({"id":4,"method":"ping"})", kInvalidRequest, 4, nullptr},
      {R"({"jsonrpc":"2.0","id":5})", kInvalidRequest, 5, "invalid request: missing method"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", kInvalidRequest, 6, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})", kInvalidParams, 7, nullptr},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})", kMethodNotFound, 8,
       R"(method not found: "resources/list")"},
      {R"({"jsonrpc":"2.0","id":"s","method":"nope"})", kMethodNotFound, "s", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Send(c.line);
    auto reply = Read();
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["error"]["code"], c.code);
    if (c.message) {
      EXPECT_EQ(reply["error"]["message"], c.message);
    }
  }
  // Deep nesting is refused before parsing; brackets inside strings do not
  // count towards it.
  Send(std::string(200, '[') + std::string(200, ']'));
  auto deep = Read();
  EXPECT_EQ(deep["error"]["code"], kParseError);
  EXPECT_EQ(deep["error"]["message"], "parse error: nested deeper than 128 levels");
  Request("brackets", "ping", {{"x", std::string(200, '[') + "\\\"{"}});
  EXPECT_EQ(Read()["id"], "brackets");
  // Notifications, responses and blank lines are never answered.
  for (const char* quiet : {R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
                            R"({"jsonrpc":"2.0","method":"nope","params":[1]})",
                            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})",
                            R"({"jsonrpc":"2.0","id":99,"result":{}})", "", "  \r"})
    Send(quiet);
  Send("{\"jsonrpc\":\"2.0\",\"id\":\"crlf\",\"method\":\"ping\"}\r");
  EXPECT_EQ(Read()["id"], "crlf");
}

// A slow call does not hold up other requests: a ping is answered while two
// calls wait, and both calls answer once released.
TEST_F(ServerTest, CallsRunConcurrently) {
  Start();
  Request(1, "tools/call", {{"name", "slow"}});
  Request(2, "tools/call", {{"name", "slow"}});
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.waiting == 2; }));
  EXPECT_EQ(Call(3, "ping")["id"], 3);
  gate_.Open();
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    auto reply = Read();
    EXPECT_EQ(reply["result"]["structuredContent"]["text"], "done");
    ids.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

// With every call slot taken, a further call is refused at once and the
// reader stays free: pings are answered and a cancellation frees a slot.
TEST_F(ServerTest, BusySlotsNeverStopReading) {
  Start();
  for (int i = 0; i < Server::kMaxRunningCalls; ++i) Request(i, "tools/call", {{"name", "slow"}});
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.waiting == Server::kMaxRunningCalls; }));

  auto busy = Call("extra", "tools/call", {{"name", "echo"}, {"arguments", {{"text", "x"}}}});
  EXPECT_EQ(busy["id"], "extra");
  EXPECT_EQ(busy["error"]["code"], kServerBusy);
  EXPECT_EQ(busy["error"]["message"],
            "server busy: 64 tool calls are already running; retry when one has finished");
  EXPECT_EQ(echoCalls_, 0);
  EXPECT_EQ(Call("p", "ping")["id"], "p");

  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})");
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.endedByCancel.size() == 1; }));
  EXPECT_TRUE(gate_.endedByCancel[0]);
  // The freed slot takes a new call.
  ojson echoed;
  auto until = std::chrono::steady_clock::now() + 10s;
  do {
    echoed = Call("again", "tools/call", {{"name", "echo"}, {"arguments", {{"text", "x"}}}});
  } while (!echoed.contains("result") && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(echoed["result"]["structuredContent"]["text"], "x");
  gate_.Open();
  for (int i = 1; i < Server::kMaxRunningCalls; ++i) EXPECT_EQ(Read()["result"]["structuredContent"]["text"], "done");
}

// notifications/cancelled ends the call's context, and the cancelled request
// is not answered; the server carries on.
TEST_F(ServerTest, CancelledCallGetsNoAnswer) {
  Start();
  Request("c1", "tools/call", {{"name", "slow"}});
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.waiting == 1; }));
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"user"}})");
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.endedByCancel.size() == 1; }));
  EXPECT_TRUE(gate_.endedByCancel[0]);
  EXPECT_EQ(Call(2, "ping")["id"], 2);
  EXPECT_TRUE(Read(300ms).is_null());
}

// The end of input ends serving successfully and cancels the calls still
// running; cancelling the serving context ends it with the context's error.
TEST_F(ServerTest, EndOfInputAndCancel) {
  Start();
  Request(1, "tools/call", {{"name", "slow"}});
  ASSERT_TRUE(gate_.WaitFor([&] { return gate_.waiting == 1; }));
  ASSERT_EQ(::shutdown(client_.get(), SHUT_WR), 0);
  auto served = Finish();
  EXPECT_TRUE(served) << served.error().Message();
  ASSERT_EQ(gate_.endedByCancel.size(), 1u);
  EXPECT_TRUE(gate_.endedByCancel[0]);
}

TEST_F(ServerTest, ContextCancelEndsServing) {
  Start();
  EXPECT_EQ(Call(1, "ping")["id"], 1);
  cancel_();
  auto served = Finish();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrCanceled));
}

// A reader that went away breaks the output: serving ends with the write
// error instead of a SIGPIPE killing the process.
TEST_F(ServerTest, BrokenOutputEndsServing) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  Fd inRead(in[0]), outWrite(out[1]);
  client_.reset(in[1]);
  ::close(out[0]);
  StartOn(inRead.get(), outWrite.get());
  Request(1, "ping");
  auto served = Finish();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "writing output: broken pipe");
}

// A handler that ignores its cancellation outlives Serve; the Server's
// destructor waits for it to return, so that it never runs on past what it
// uses.
TEST(ServerLifetime, DestructorJoinsCallsThatOutliveServe) {
  auto server = std::make_unique<Server>(ServerInfo{"demo", "1", ""});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  server->AddTool(MakeTool<Empty, EchoOutput>(
      "stubborn", "Ignores cancellation.", [&returned, released](const Context&, const Empty&) -> Result<EchoOutput> {
        released.wait();
        // Time for a destructor that does not wait to get there first.
        std::this_thread::sleep_for(50ms);
        returned = true;
        return EchoOutput{"done", 1};
      }));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd client(sv[0]), serverEnd(sv[1]);
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stubborn"}})"
                     "\n";
  ASSERT_EQ(::write(client.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  // The end of input ends serving; the call is still running after the grace.
  auto served = server->Serve(Context::Background(), serverEnd.get(), serverEnd.get());
  EXPECT_TRUE(served) << served.error().Message();
  EXPECT_FALSE(returned.load());
  release.set_value();
  server.reset();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace zelk::mcp
