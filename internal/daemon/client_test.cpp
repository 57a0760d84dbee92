// The typed client: against the real daemon for the commands it answers
// today, and against a scripted peer for the exact bytes of every command
// and for each kind of reply.
#include "internal/daemon/client.h"

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/daemon/daemon.h"
#include "internal/process/manager.h"
#include "internal/daemon/resilient.h"
#include "internal/daemon/socket.h"
#include "internal/daemon/test_support.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServer;
using testing::TempDir;

// Uses lstat so that the path itself is asked about and a link is not followed. The shutdown test
// polls this for the daemon's socket file.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Throws away the payload and keeps the error object itself, not just its text, so that Is and
// AsDaemonError still work on the outcome. This lets operations with different reply types share
// one Call signature.
template <typename T>
Result<> drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

using Call = std::function<Result<>(Client&)>;

// One of each operation, with harmless arguments.
std::vector<std::pair<std::string, Call>> everyOperation() {
  // The first element of each pair goes into SCOPED_TRACE, so a failure inside a loop names its
  // operation. Operations that already return a bare Result<> are returned directly; the others go
  // through drop.
  return {
      {"Ping", [](Client& c) { return c.Ping(); }},
      {"Info", [](Client& c) { return drop(c.Info()); }},
      {"Shutdown", [](Client& c) { return c.Shutdown(); }},
      {"Detect", [](Client& c) { return drop(c.Detect(".")); }},
      {"Run", [](Client& c) { return drop(c.Run({"dev", ".", "background", "", false, "", {}})); }},
      {"ProcStatus", [](Client& c) { return drop(c.ProcStatus("dev")); }},
      {"ProcOutput", [](Client& c) { return drop(c.ProcOutput("dev", {})); }},
      {"ProcStop", [](Client& c) { return drop(c.ProcStop("dev", false)); }},
      {"ProcList", [](Client& c) { return drop(c.ProcList({})); }},
      {"ProcCleanupPort", [](Client& c) { return drop(c.ProcCleanupPort(3000)); }},
      {"ProxyStart", [](Client& c) { return drop(c.ProxyStart("web", "http://localhost:3000", 8080, 0, "")); }},
      {"ProxyStop", [](Client& c) { return c.ProxyStop("web"); }},
      {"ProxyStatus", [](Client& c) { return drop(c.ProxyStatus("web")); }},
      {"ProxyList", [](Client& c) { return drop(c.ProxyList({})); }},
      {"ProxyExec", [](Client& c) { return drop(c.ProxyExec("web", "1")); }},
      {"ProxyToast", [](Client& c) { return drop(c.ProxyToast("web", {"info", "", "hi", 0})); }},
      {"ProxyLogQuery", [](Client& c) { return drop(c.ProxyLogQuery("web", {})); }},
      {"ProxyLogClear", [](Client& c) { return c.ProxyLogClear("web"); }},
      {"ProxyLogStats", [](Client& c) { return drop(c.ProxyLogStats("web")); }},
      {"CurrentPageList", [](Client& c) { return drop(c.CurrentPageList("web")); }},
      {"CurrentPageGet", [](Client& c) { return drop(c.CurrentPageGet("web", "page-1")); }},
      {"CurrentPageClear", [](Client& c) { return c.CurrentPageClear("web"); }},
      {"OverlaySet", [](Client& c) { return drop(c.OverlaySet("/tmp/o.sock")); }},
      {"OverlayClear", [](Client& c) { return c.OverlayClear(); }},
      {"BroadcastActivity", [](Client& c) { return c.BroadcastActivity(true, {}); }},
  };
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory, socket path
// and running daemon, and a test may shut its daemon down without touching the others.
class ClientDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log descriptor is set by a free function and not per daemon, so it outlives the fixture;
    // TearDown has to put 2, standard error, back for the tests that follow.
    SetLogFd(-1);
    DaemonConfig cfg;
    cfg.SocketPath = socket;
    cfg.MaxClients = 100;
    d = New(cfg);
    auto r = d->Start();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs, so it has
    // to cope with a daemon that did not start.
    ASSERT_TRUE(r) << r.error().Message();
  }
  void TearDown() override {
    // The result is dropped on purpose: a test may already have ended the daemon through SHUTDOWN,
    // and how this second stop turns out is not what is being tested.
    if (d) (void)d->Stop(Context::Background());
    SetLogFd(2);
  }

  TempDir dir;
  // This initialiser calls dir.file, so dir must stay declared above it. Members are destroyed in
  // reverse order, which also means the daemon goes before the directory that holds its socket.
  std::string socket = dir.file("d.sock");
  std::unique_ptr<Daemon> d;
};

// PING, INFO and SHUTDOWN against the real daemon; a refusal keeps the
// connection usable, and a daemon that went away shows up as a transport
// error on the next request.
TEST_F(ClientDaemonTest, PingInfoShutdown) {
  // No WithTimeout is given, so the next check pins the default of 30 seconds.
  auto c = NewClient({WithSocketPath(socket)});
  EXPECT_EQ(c->Timeout(), 30s);
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->IsConnected());
  ASSERT_TRUE(c->Ping());

  auto info = c->Info();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "0.1.0");
  EXPECT_EQ(info->SocketPath, socket);
  // The daemon belongs to this test alone, so the one client counted is the connection asking.
  EXPECT_EQ(info->ClientCount, 1);
  EXPECT_GT(info->Uptime, 0);

  // No proxy was started, so the daemon must refuse. The Ping below then shows that the ERR reply
  // was read to its end: leftover bytes would be taken for the answer to PING.
  auto refused = c->ProxyStop("nope");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrServerError));
  EXPECT_THAT(refused.error().Message(), StartsWith("daemon error: ["));
  EXPECT_TRUE(c->Ping());

  ASSERT_TRUE(c->Shutdown());
  // Shutdown returns once the daemon has acknowledged it, which can be before the teardown is
  // over. The socket file disappearing is the sign polled for before the next request is tried.
  EXPECT_TRUE(testing::WaitUntil([&] { return !exists(socket); }));
  auto after = c->Ping();
  ASSERT_FALSE(after);
  EXPECT_FALSE(Is(after.error(), ErrServerError));
  // Two texts are accepted because the outcome depends on timing: either the write already fails
  // on the closed peer, or the write still succeeds and the read then finds the end of the stream.
  EXPECT_TRUE(after.error().Message() == "failed to send ping: broken pipe" ||
              after.error().Message() == "failed to read pong: EOF")
      << after.error().Message();
  // A failed request does not close the client.
  EXPECT_TRUE(c->IsConnected());
}

// Connect is idempotent, Close drops the connection, and a closed client
// dials anew.
TEST_F(ClientDaemonTest, ConnectCloseConnect) {
  // Nothing was ever bound at this path, so Connect has to report the missing socket as
  // ErrSocketNotFound and leave the client unconnected.
  auto missing = NewClient({WithSocketPath(dir.file("none.sock"))});
  auto r = missing->Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSocketNotFound));
  EXPECT_FALSE(missing->IsConnected());

  auto c = NewClient({WithSocketPath(socket)});
  ASSERT_TRUE(c->Connect());
  // The second Connect must succeed without opening another connection. The client count of 1
  // below proves it; a second dial would make the daemon count 2.
  ASSERT_TRUE(c->Connect());
  auto info = c->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ClientCount, 1);

  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->IsConnected());
  auto closed = c->Ping();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrNotConnected));
  // Closing a client that is already closed is a success, so callers need not track whether they
  // closed it before.
  EXPECT_TRUE(c->Close());

  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->Ping());
}

// Every operation of a client that never connected answers "not connected to
// daemon" without dialling.
TEST(Client, NeverConnectedRefusesEveryOperation) {
  TempDir dir;
  // No socket exists at this path. An operation that tried to dial would run into the missing
  // socket instead of giving ErrNotConnected, so the error checked below also shows that nothing
  // was dialled.
  auto c = NewClient({WithSocketPath(dir.file("d.sock")), WithTimeout(5s)});
  EXPECT_EQ(c->SocketPath(), dir.file("d.sock"));
  EXPECT_EQ(c->Timeout(), 5s);
  for (const auto& [name, call] : everyOperation()) {
    SCOPED_TRACE(name);
    auto r = call(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not connected to daemon");
    EXPECT_TRUE(Is(r.error(), ErrNotConnected));
  }
}

// A scripted peer with a reply chosen per test case.
class ClientWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server member starts listening while the fixture is being constructed. Checking it first
    // keeps a failed bind from showing up as a puzzling Connect error.
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(client->Connect());
  }

  // The reply for the next messages; empty means the default answers.
  void answerWith(FakeServer::Answer answer) {
    // The server calls reply from its own side while the test body changes the canned answer, so
    // both go through mu.
    std::lock_guard lock(mu);
    canned = std::move(answer);
  }
  void answerNormally() {
    std::lock_guard lock(mu);
    canned.reset();
  }

  // Picks the answer for one received message. A canned answer wins over everything below and
  // stays in force for later messages until it is replaced or answerNormally clears it. It is
  // copied out under the lock, and the inner scope frees the lock before a default answer is
  // built.
  FakeServer::Answer reply(const std::string& message) {
    {
      std::lock_guard lock(mu);
      if (canned) return *canned;
    }
    auto startsWith = [&](std::string_view p) { return message.starts_with(p); };
    if (message == "PING") return {"PONG;;"};
    if (message == "SHUTDOWN") return {"OK shutting down;;"};
    if (message == "INFO") {
      return {protocol::FormatJSON(
          R"({"version":"0.1.0","socket_path":"/x","uptime":7,"client_count":2,"process_info":{"active":1,"total_started":2,"total_failed":0},"proxy_info":{"active":0,"total_started":1}})")};
    }
    if (startsWith("PROC STATUS dev")) {
      return {protocol::FormatJSON(
          R"({"exit_code":0,"process_id":"dev","runtime":"1.5s","state":"running","summary":"dev: running"})")};
    }
    // Sends two chunks and then END, so the client has to join several pieces and not just return
    // the first one.
    if (startsWith("PROC OUTPUT")) return {protocol::FormatChunk("line 1\n") + protocol::FormatChunk("line 2\n") + "END;;"};
    // These commands get a bare OK, the reply their client methods wait for. OVERLAY ACTIVITY is
    // not among them and falls through to the JSON answer at the end, which BroadcastActivity
    // accepts.
    if (startsWith("PROXY STOP") || startsWith("PROXYLOG CLEAR") || startsWith("CURRENTPAGE CLEAR") ||
        startsWith("OVERLAY CLEAR")) {
      return {"OK;;"};
    }
    // The catch-all for every other command. SendsExactCommands requires those calls to succeed,
    // so the typed decoders must put up with keys they do not know and with their own keys being
    // absent.
    return {protocol::FormatJSON(R"({"ok":true,"n":3})")};
  }

  TempDir dir;
  std::string socket = dir.file("f.sock");
  std::mutex mu;
  std::optional<FakeServer::Answer> canned;
  // The handler uses mu and canned through this, so both must be declared before the server: they
  // then exist before the first message can arrive and outlive the server on destruction. The
  // client comes last, so it is destroyed first.
  FakeServer server{socket, [this](int, const std::string& m) { return reply(m); }};
  std::unique_ptr<Client> client = NewClient({WithSocketPath(socket)});
};

// The bytes of every command: action words, filter words only when they
// carry something, the data parts that are always or never sent.
TEST_F(ClientWireTest, SendsExactCommands) {
  // Each row pairs a call with the whole message the server should record. For a command with data
  // that includes the line break between the command line and the encoded text.
  struct Case {
    Call call;
    std::string wire;  // without the terminator
  };
  // The number after "--" counts the base64 characters, not the raw bytes: the three-byte script
  // "abc" is sent as the four characters YWJj, hence 4. Defaults are left off the wire: Detect of
  // "" and of "." both give a bare DETECT, a "combined" stream adds no word, and a tail of 0 or -1
  // is omitted. PROXY START is different: it carries its data part even when the path is empty.
  const Case cases[] = {
      {[](Client& c) { return c.Ping(); }, "PING"},
      {[](Client& c) { return drop(c.Info()); }, "INFO"},
      {[](Client& c) { return c.Shutdown(); }, "SHUTDOWN"},
      {[](Client& c) { return drop(c.Detect("")); }, "DETECT"},
      {[](Client& c) { return drop(c.Detect(".")); }, "DETECT"},
      {[](Client& c) { return drop(c.Detect("/srv/app")); }, "DETECT /srv/app"},
      // A path that cannot be a word travels as {"path": ...}.
      {[](Client& c) { return drop(c.Detect("/srv/My App")); }, "DETECT -- 32\neyJwYXRoIjoiL3Nydi9NeSBBcHAifQ=="},
      {[](Client& c) { return drop(c.Run({"dev", ".", "background", "dev", false, "", {}})); },
       "RUN-JSON -- 84\neyJpZCI6ImRldiIsInBhdGgiOiIuIiwibW9kZSI6ImJhY2tncm91bmQiLCJzY3JpcHRfbmFtZSI6ImRldiJ9"},
      {[](Client& c) { return drop(c.ProcStatus("dev")); }, "PROC STATUS dev"},
      {[](Client& c) { return drop(c.ProcOutput("dev", {})); }, "PROC OUTPUT dev"},
      {[](Client& c) { return drop(c.ProcOutput("dev", {"combined", 0, 0, "", false})); }, "PROC OUTPUT dev"},
      {[](Client& c) { return drop(c.ProcOutput("dev", {"stderr", 5, 2, "err|warn", true})); },
       "PROC OUTPUT dev stream=stderr tail=5 head=2 grep=err|warn grep_v"},
      {[](Client& c) { return drop(c.ProcOutput("dev", {"", -1, 0, "", true})); }, "PROC OUTPUT dev grep_v"},
      // A filter with a text that cannot be a word travels whole as JSON.
      {[](Client& c) { return drop(c.ProcOutput("dev", {"", 0, 0, "ready in", false})); },
       "PROC OUTPUT dev -- 28\neyJncmVwIjoicmVhZHkgaW4ifQ=="},
      {[](Client& c) { return drop(c.ProcOutput("dev", {"combined", 0, 0, "a;;b", false})); },
       "PROC OUTPUT dev -- 20\neyJncmVwIjoiYTs7YiJ9"},
      {[](Client& c) { return drop(c.ProcOutput("dev", {"stderr", 5, 0, "Error: connect", true})); },
       "PROC OUTPUT dev -- 88\neyJzdHJlYW0iOiJzdGRlcnIiLCJ0YWlsIjo1LCJncmVwIjoiRXJyb3I6IGNvbm5lY3QiLCJncmVwX3YiOnRydWV9"},
      {[](Client& c) { return drop(c.ProcStop("dev", false)); }, "PROC STOP dev"},
      {[](Client& c) { return drop(c.ProcStop("dev", true)); }, "PROC STOP dev force"},
      {[](Client& c) { return drop(c.ProcList({})); }, "PROC LIST"},
      {[](Client& c) { return drop(c.ProcList({"", true})); }, "PROC LIST -- 20\neyJnbG9iYWwiOnRydWV9"},
      {[](Client& c) { return drop(c.ProcList({"/srv", false})); },
       "PROC LIST -- 28\neyJkaXJlY3RvcnkiOiIvc3J2In0="},
      {[](Client& c) { return drop(c.ProcCleanupPort(3000)); }, "PROC CLEANUP-PORT 3000"},
      {[](Client& c) { return drop(c.ProxyStart("web", "http://localhost:3000", 8080, 0, "")); },
       "PROXY START web http://localhost:3000 8080 -- 16\neyJwYXRoIjoiIn0="},
      {[](Client& c) { return drop(c.ProxyStart("web", "http://localhost:3000", 8080, 1000, "/srv")); },
       "PROXY START web http://localhost:3000 8080 1000 -- 20\neyJwYXRoIjoiL3NydiJ9"},
      {[](Client& c) { return c.ProxyStop("web"); }, "PROXY STOP web"},
      {[](Client& c) { return drop(c.ProxyStatus("web")); }, "PROXY STATUS web"},
      {[](Client& c) { return drop(c.ProxyList({})); }, "PROXY LIST"},
      {[](Client& c) { return drop(c.ProxyList({"", true})); }, "PROXY LIST -- 20\neyJnbG9iYWwiOnRydWV9"},
      {[](Client& c) { return drop(c.ProxyExec("web", "abc")); }, "PROXY EXEC web -- 4\nYWJj"},
      {[](Client& c) { return drop(c.ProxyToast("web", {"info", "", "hi", 0})); },
       "PROXY TOAST web -- 40\neyJ0eXBlIjoiaW5mbyIsIm1lc3NhZ2UiOiJoaSJ9"},
      {[](Client& c) { return drop(c.ProxyLogQuery("web", {})); }, "PROXYLOG QUERY web -- 4\ne30="},
      {[](Client& c) { return drop(c.ProxyLogQuery("web", {{"http"}, {}, "", {}, "", "", 5})); },
       "PROXYLOG QUERY web -- 40\neyJ0eXBlcyI6WyJodHRwIl0sImxpbWl0Ijo1fQ=="},
      {[](Client& c) { return c.ProxyLogClear("web"); }, "PROXYLOG CLEAR web"},
      {[](Client& c) { return drop(c.ProxyLogStats("web")); }, "PROXYLOG STATS web"},
      {[](Client& c) { return drop(c.CurrentPageList("web")); }, "CURRENTPAGE LIST web"},
      {[](Client& c) { return drop(c.CurrentPageGet("web", "page-1")); }, "CURRENTPAGE GET web page-1"},
      {[](Client& c) { return c.CurrentPageClear("web"); }, "CURRENTPAGE CLEAR web"},
      {[](Client& c) { return drop(c.OverlaySet("/tmp/o.sock")); }, "OVERLAY SET /tmp/o.sock"},
      {[](Client& c) { return c.OverlayClear(); }, "OVERLAY CLEAR"},
      {[](Client& c) { return c.OverlayUnregister("/tmp/o.sock"); }, "OVERLAY CLEAR /tmp/o.sock"},
      {[](Client& c) { return c.BroadcastActivity(true, {}); }, "OVERLAY ACTIVITY true"},
      {[](Client& c) { return c.BroadcastActivity(false, {"a", "b"}); }, "OVERLAY ACTIVITY false a b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wire);
    // Clearing before each row lets ElementsAre below demand exactly one message, so a call that
    // sent its command twice, or sent something extra, fails too.
    server.ClearMessages();
    auto r = tc.call(*client);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(server.Messages(), ::testing::ElementsAre(tc.wire));
  }
}

// Replies are decoded as the daemon wrote them: dictionaries, the INFO
// record, and output chunks joined (also when the stream ends before END).
TEST_F(ClientWireTest, DecodesReplies) {
  auto dict = client->ProcStatus("dev");
  ASSERT_TRUE(dict) << dict.error().Message();
  // Fields not named here keep their defaults, so the comparison of whole records also fails if
  // decoding puts something unexpected into one of them.
  EXPECT_EQ(*dict, (protocol::ProcStatusReply{
                       .ProcessID = "dev", .Runtime = "1.5s", .State = "running", .Summary = "dev: running"}));

  auto info = client->Info();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ClientCount, 2);
  EXPECT_EQ(info->ProcessInfo.TotalStarted, 2);
  EXPECT_EQ(info->ProxyInfo.TotalStarted, 1);

  auto out = client->ProcOutput("dev", {});
  ASSERT_TRUE(out) << out.error().Message();
  // Chunks are joined in order with nothing put between them; both line breaks come from the
  // chunks themselves.
  EXPECT_EQ(*out, "line 1\nline 2\n");

  // The true makes the peer close after sending, so no END ever arrives. The stream ending after a
  // chunk counts as the end of the output, and the empty chunk adds nothing, which leaves
  // "partial".
  answerWith({protocol::FormatChunk("partial") + protocol::FormatChunk(""), true});
  auto cut = client->ProcOutput("dev", {});
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(*cut, "partial");
}

// Every kind of failed reply, with its exact text; ERR replies wrap
// ErrServerError, transport and format failures do not.
TEST_F(ClientWireTest, ReplyErrors) {
  // Rows fill the three flags by position, so a later flag needs the earlier ones spelled out: a
  // single true sets server, "false, true" sets prefix, and "false, false, true" sets lost.
  struct Case {
    std::string name;
    FakeServer::Answer answer;
    Call call;
    std::string message;
    bool server = false;  // wraps ErrServerError
    bool prefix = false;  // message is only the start of the text
    bool lost = false;    // a lost connection by identity
  };
  // The two shared calls stand for two ways of reading a reply: ProcStatus waits for one JSON
  // message, ProcOutput for a run of chunks. The same kind of bad reply gives a different text in
  // each.
  auto procStatus = [](Client& c) { return drop(c.ProcStatus("dev")); };
  auto procOutput = [](Client& c) { return drop(c.ProcOutput("dev", {})); };
  // An answer of {"", true} sends nothing and closes. The mid-message row announces 4 characters
  // and delivers 2 before closing, so it reports a missing terminator and not a plain EOF.
  // Shutdown words a refusal without the bracketed code, unlike the other operations.
  const Case cases[] = {
      {"dictionary ERR", {"ERR not_found web;;"}, [](Client& c) { return drop(c.ProxyStatus("web")); },
       "daemon error: [not_found] web", true},
      {"OK-reply ERR", {"ERR not_found web;;"}, [](Client& c) { return c.ProxyStop("web"); },
       "daemon error: [not_found] web", true},
      {"structured ERR",
       {R"(ERR invalid_action {"code":"invalid_action","message":"unknown action","command":"PROC"};;)"},
       procStatus,
       R"(daemon error: [invalid_action] {"code":"invalid_action","message":"unknown action","command":"PROC"})",
       true},
      {"chunked ERR", {"ERR not_found dev;;"}, procOutput, "daemon error: [not_found] dev", true},
      {"shutdown ERR", {"ERR internal boom;;"}, [](Client& c) { return c.Shutdown(); }, "daemon error: boom", true},
      {"OK for JSON", {"OK done;;"}, procStatus, "expected JSON response, got OK"},
      {"OK for PONG", {"OK;;"}, [](Client& c) { return c.Ping(); }, "expected PONG, got OK"},
      {"OK among chunks", {"OK;;"}, procOutput, "unexpected response type: OK"},
      {"array for dictionary", {protocol::FormatJSON("[1]")}, procStatus,
       "failed to unmarshal result: json: cannot unmarshal array into a dictionary"},
      {"broken JSON", {protocol::FormatJSON("{")}, procStatus, "failed to unmarshal result: ", false, true},
      // A key of the wrong type is an error, not a silent zero.
      {"field of the wrong type", {protocol::FormatJSON(R"({"exit_code":"0"})")}, procStatus,
       "failed to unmarshal result: json: cannot unmarshal string into field exit_code of type integer"},
      {"bad info", {protocol::FormatJSON(R"({"version":5})")}, [](Client& c) { return drop(c.Info()); },
       "failed to unmarshal info: json: cannot unmarshal number into field version of type string"},
      {"unknown type", {"FOO;;"}, procStatus, "failed to read response: unknown response type: FOO"},
      {"closed before JSON", {"", true}, procStatus, "failed to read response: EOF", false, false, true},
      {"closed before PONG", {"", true}, [](Client& c) { return c.Ping(); }, "failed to read pong: EOF", false, false,
       true},
      {"closed before OK", {"", true}, [](Client& c) { return c.Shutdown(); }, "failed to read response: EOF", false,
       false, true},
      {"closed mid-message", {"JSON -- 4\ne3", true}, procStatus,
       "failed to read response: unexpected EOF, missing terminator \";;\"", false, false, true},
      // A refusal whose text speaks of sockets and EOF is still a refusal.
      {"socket words in ERR", {"ERR invalid_args endpoint must be a Unix socket path, not EOF;;"},
       [](Client& c) { return drop(c.OverlaySet("x")); },
       "daemon error: [invalid_args] endpoint must be a Unix socket path, not EOF", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A failed request may leave the client marked as connected even though the peer has closed,
    // and Connect does nothing on a connected client. Without Close first, a row could inherit the
    // dead connection of the row before.
    ASSERT_TRUE(client->Close());
    ASSERT_TRUE(client->Connect());
    answerWith(tc.answer);
    auto r = tc.call(*client);
    ASSERT_FALSE(r);
    if (tc.prefix) {
      // For broken JSON only the client's own prefix is pinned, so the parser may reword its part
      // without breaking this test.
      EXPECT_THAT(r.error().Message(), StartsWith(tc.message));
    } else {
      EXPECT_EQ(r.error().Message(), tc.message);
    }
    // The error must fall into the right class as well as carry the right text. A refusal has both
    // ErrServerError and a DaemonError record, and only a lost connection satisfies
    // IsConnectionError. Format failures such as the wrong reply type are neither.
    EXPECT_EQ(Is(r.error(), ErrServerError), tc.server);
    EXPECT_EQ(AsDaemonError(r.error()) != nullptr, tc.server);
    EXPECT_EQ(IsConnectionError(r.error()), tc.lost);
  }
}

// A refusal comes back as a record: its code, its message and, when the
// daemon sent one, the structured body, so no caller parses the text.
TEST_F(ClientWireTest, RefusalRecord) {
  answerWith({"ERR not_found web;;"});
  auto plain = client->ProxyStatus("web");
  ASSERT_FALSE(plain);
  const DaemonError* d = AsDaemonError(plain.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, "not_found");
  EXPECT_EQ(d->Message, "web");
  // The text after the code is the plain word "web" and not a JSON object, so there is no
  // structured body and Message holds the text as it came.
  EXPECT_FALSE(d->Structured);

  answerWith({R"(ERR missing_param {"code":"missing_param","message":"action required","param":"action"};;)"});
  auto structured = client->ProcStatus("dev");
  ASSERT_FALSE(structured);
  d = AsDaemonError(Wrap("outer: %w", structured.error()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, "missing_param");
  // This has to be a fatal check, because the lines below dereference Structured.
  ASSERT_TRUE(d->Structured);
  EXPECT_EQ(d->Structured->Param, "action");
  EXPECT_EQ(d->Structured->Message, "action required");

  answerWith({"ERR internal boom;;"});
  auto shutdown = client->Shutdown();
  ASSERT_FALSE(shutdown);
  // Shutdown's text leaves the code out, but the record still has it, so code that needs the
  // reason must read Code and not the message.
  EXPECT_EQ(shutdown.error().Message(), "daemon error: boom");
  ASSERT_NE(AsDaemonError(shutdown.error()), nullptr);
  EXPECT_EQ(AsDaemonError(shutdown.error())->Code, "internal");

  // The text matches a real refusal exactly, yet there is no record: the lookup goes by what the
  // error is, not by how it reads.
  EXPECT_EQ(AsDaemonError(Error("daemon error: [not_found] web")), nullptr);
}

// A word that would change the command is refused before anything is sent,
// and the connection stays usable.
TEST_F(ClientWireTest, RefusesUnsafeWords) {
  struct Case {
    Call call;
    std::string message;
  };
  // Words are separated by spaces and a message ends at ";;", so a careless argument could become
  // another command: "dev force" would turn PROC STOP dev into a forced stop. "dev;" is refused
  // because the terminator would make it "dev;;;", where the first ";;" comes one character early.
  // The no-break space U+00A0 counts as white space too. In the tab row the argument holds a real
  // tab, while the raw string expects it escaped as a backslash and t.
  const Case cases[] = {
      {[](Client& c) { return drop(c.ProcStop("dev force", false)); },
       R"(invalid argument "dev force": contains white space)"},
      {[](Client& c) { return drop(c.ProcStatus("a;;PING")); }, R"(invalid argument "a;;PING": contains ";;")"},
      {[](Client& c) { return drop(c.ProcStatus("")); }, R"(invalid argument "": is empty)"},
      {[](Client& c) { return drop(c.ProcStatus("dev;")); }, R"(invalid argument "dev;": ends with ";")"},
      {[](Client& c) { return drop(c.ProcStatus("--")); }, R"(invalid argument "--": is the data marker "--")"},
      {[](Client& c) { return drop(c.ProxyStart("web", "http://x/a b", 8080, 0, "")); },
       R"(invalid argument "http://x/a b": contains white space)"},
      {[](Client& c) { return drop(c.CurrentPageGet("web", "")); }, R"(invalid argument "": is empty)"},
      {[](Client& c) { return drop(c.OverlaySet("/tmp/a\u00a0b.sock")); },
       "invalid argument " + Quote("/tmp/a\u00a0b.sock") + ": contains white space"},
      {[](Client& c) { return c.ProxyLogClear("x\ty"); }, R"(invalid argument "x\ty": contains white space)"},
      {[](Client& c) { return c.BroadcastActivity(true, {"web", "a b"}); },
       R"(invalid argument "a b": contains white space)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto r = tc.call(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_TRUE(Is(r.error(), ErrInvalidArgument));
    // A refused argument must not look like a lost connection, since the connection was never used
    // and is still good.
    EXPECT_FALSE(IsConnectionError(r.error()));
  }
  // Messages are not cleared anywhere in this test, so an empty list covers all the rows at once.
  EXPECT_THAT(server.Messages(), ::testing::IsEmpty());
  EXPECT_TRUE(client->Ping());
}


using CtxCall = std::function<Result<>(Client&, const Context&)>;

// The command would run for 600 seconds, far beyond the 20 seconds runAside allows, so a
// foreground run of it cannot end by itself during a test. Against a scripted peer nothing is
// started at all.
protocol::RunConfig sleepRun(std::string id, std::string dir, std::string mode) {
  return {std::move(id), std::move(dir), std::move(mode), "", true, "sleep", {"600"}};
}

// The waits that only the caller's Context bounds, and some of the others.
std::vector<std::pair<std::string, CtxCall>> foregroundWaits() {
  // Both RUN modes go through the same Client::Run as the background RUN in boundedRequests; the
  // mode string decides whether the client's own timeout applies.
  return {
      {"foreground RUN", [](Client& c, const Context& ctx) { return drop(c.Run(sleepRun("a", ".", "foreground"), ctx)); }},
      {"foreground-raw RUN",
       [](Client& c, const Context& ctx) { return drop(c.Run(sleepRun("a", ".", "foreground-raw"), ctx)); }},
      {"PROXY EXEC", [](Client& c, const Context& ctx) { return drop(c.ProxyExec("web", "1", ctx)); }},
  };
}
std::vector<std::pair<std::string, CtxCall>> boundedRequests() {
  // The selection covers the different reply readers: PONG, a JSON record, output chunks and a
  // plain OK. A reader that ignored the context or the timeout would show up here.
  return {
      {"PING", [](Client& c, const Context& ctx) { return c.Ping(ctx); }},
      {"background RUN", [](Client& c, const Context& ctx) { return drop(c.Run(sleepRun("a", ".", "background"), ctx)); }},
      {"PROC STATUS", [](Client& c, const Context& ctx) { return drop(c.ProcStatus("dev", ctx)); }},
      {"PROC OUTPUT", [](Client& c, const Context& ctx) { return drop(c.ProcOutput("dev", {}, ctx)); }},
      {"PROXY STOP", [](Client& c, const Context& ctx) { return c.ProxyStop("web", ctx); }},
      {"SHUTDOWN", [](Client& c, const Context& ctx) { return c.Shutdown(ctx); }},
  };
}

// Runs call on another thread; its result once it returns (it must, within
// a generous bound, or the test fails rather than hangs).
std::optional<Result<>> runAside(std::function<Result<>()> call, const std::function<void()>& meanwhile) {
  // The async policy forces a real second thread. A deferred call would not start until get, so
  // meanwhile would wait for a request that had not been sent.
  auto fut = std::async(std::launch::async, std::move(call));
  // Runs on the caller's thread while the request is in flight; this is where tests cancel the
  // context or release the peer.
  meanwhile();
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the request did not return";
    fut.wait();
    return std::nullopt;
  }
  // There are two levels to check: an empty optional means the call did not return in time, while
  // the Result inside says whether the request succeeded. Callers test r before they look at *r.
  return fut.get();
}

// Cancelling the caller's Context ends a request waiting for its reply,
// foreground waits included; the connection, whose state is then unknown,
// is closed, and the error is the context's and a lost connection. A
// context that has already ended sends nothing and keeps the connection.
TEST_F(ClientWireTest, ContextCutsRequestShort) {
  answerWith({""});  // the peer reads and never answers
  auto cases = foregroundWaits();
  for (auto& c : boundedRequests()) cases.push_back(c);
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The cancelled request of the row before closed the connection, so each row dials again.
    ASSERT_TRUE(client->Connect());
    server.ClearMessages();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto r = runAside([&, &call = call, ctx = ctx] { return call(*client, ctx); }, [&, &cancel = cancel] {
      // Cancelling only after the peer has the message makes sure that a request already waiting
      // for its reply is cut. An earlier cancel would take the other path, where nothing is sent
      // and the text is a plain "context canceled".
      EXPECT_TRUE(testing::WaitUntil([&] { return server.Messages().size() == 1; }));
      cancel();
    });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Message(), "request cut short: context canceled");
    EXPECT_TRUE(Is(r->error(), ErrCanceled));
    EXPECT_TRUE(IsConnectionError(r->error()));
    EXPECT_FALSE(client->IsConnected());
  }

  // A call queued behind a foreground wait ends with its own context, and
  // the wait goes on.
  ASSERT_TRUE(client->Connect());
  server.ClearMessages();
  auto foreground = std::async(std::launch::async, [&] { return drop(client->Run(sleepRun("a", ".", "foreground"))); });
  // The RUN must have reached the peer before the next call starts; otherwise ProcStatus could get
  // the connection first and nothing would be queued.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Messages().size() == 1; }));
  auto [queuedCtx, cancelQueued] = Context::WithCancel(Context::Background());
  // The cancel function itself is the meanwhile step, so it may fire before or after ProcStatus
  // begins to queue. Both orders end the same way, because the request has not been sent in
  // either.
  auto queued = runAside([&, ctx = queuedCtx] { return drop(client->ProcStatus("dev", ctx)); }, cancelQueued);
  ASSERT_TRUE(queued);
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().Message(), "context canceled");
  // A zero wait only looks at the state: the foreground RUN must still be pending, so cancelling
  // the queued call did not close the connection they share.
  EXPECT_EQ(foreground.wait_for(0s), std::future_status::timeout);
  EXPECT_THAT(server.Messages(), ::testing::SizeIs(1));
  ASSERT_TRUE(client->Close());  // cuts the wait short
  EXPECT_FALSE(foreground.get());

  ASSERT_TRUE(client->Connect());
  server.ClearMessages();
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto early = client->ProcStatus("dev", done);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "context canceled");
  EXPECT_TRUE(client->IsConnected());
  answerNormally();
  EXPECT_TRUE(client->Ping());
  // Only PING is listed, so the call with the ended context put no bytes on the wire.
  EXPECT_THAT(server.Messages(), ::testing::ElementsAre("PING"));
}

// The client's timeout bounds every request but a foreground RUN and PROXY
// EXEC: with a 1 ms timeout, a bounded request to a silent peer fails with
// the deadline while a foreground wait that started before it still gets
// its late reply.
TEST(ClientTimeout, BoundsAllButForegroundWaits) {
  TempDir dir;
  // A default Answer has no text and does not close, so the client sees a peer that is connected
  // but mute.
  FakeServer silent{dir.file("s.sock"), [](int, const std::string&) { return FakeServer::Answer{}; }};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeServer holding{dir.file("h.sock"), [&](int, const std::string&) {
                       std::unique_lock lock(mu);
                       // The handler blocks until the test opens the gate. The predicate also
                       // covers a gate opened before the wait began, when the notification would
                       // otherwise be missed.
                       cv.wait(lock, [&] { return released; });
                       return FakeServer::Answer{protocol::FormatJSON(R"({"ok":true})")};
                     }};
  ASSERT_TRUE(silent.ok() && holding.ok());
  auto release = [&](bool value) {
    std::lock_guard lock(mu);
    released = value;
    cv.notify_all();
  };
  // Opens the gate on every way out of the test, a failed ASSERT included. It is declared after
  // the servers, so it runs before they are destroyed and no handler is left blocked in the wait.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } atEnd{[&] { release(true); }};

  auto fg = NewClient({WithSocketPath(dir.file("h.sock")), WithTimeout(1ms)});
  // A second client is needed because requests on one client queue behind each other; on fg these
  // would sit behind the held wait.
  auto bounded = NewClient({WithSocketPath(dir.file("s.sock")), WithTimeout(1ms)});
  auto requests = boundedRequests();
  // Carries on across the foreground waits: three waits with two requests each use indexes 0 and
  // 1, then 2 and 3, then 4 and 5, so each of the six bounded requests runs once.
  size_t next = 0;
  // The recorded messages of the holding server are not cleared, so the expected total grows by
  // one per wait: the third wait looks for 3.
  int held = 0;
  for (const auto& [name, call] : foregroundWaits()) {
    SCOPED_TRACE(name);
    // The round before left the gate open, so it must be shut again before the next request is
    // sent or that request would be answered at once.
    release(false);
    ASSERT_TRUE(fg->Connect());
    auto r = runAside([&, &call = call] { return call(*fg, Context::Background()); }, [&] {
      ++held;
      EXPECT_TRUE(testing::WaitUntil([&] { return holding.Messages().size() == static_cast<size_t>(held); }));
      // Bounded requests started after the held one, on the same 1 ms
      // timeout, run out first.
      for (int i = 0; i < 2; ++i, next = (next + 1) % requests.size()) {
        SCOPED_TRACE(requests[next].first);
        // A request that runs out of time closes its connection, as checked below, so each one
        // needs a new Connect.
        ASSERT_TRUE(bounded->Connect());
        auto late = requests[next].second(*bounded, Context::Background());
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().Message(), "no reply from the daemon within 1ms: context deadline exceeded");
        EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
        EXPECT_TRUE(IsConnectionError(late.error()));
        EXPECT_FALSE(bounded->IsConnected());
      }
      // By now two requests with the same 1 ms limit, both started later, have run out of time.
      // The held one has therefore outlived that limit too, and its success below shows that the
      // limit does not apply to it.
      release(true);
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().Message();
    EXPECT_TRUE(fg->IsConnected());
  }
}

// Against the real daemon: cancelling a foreground RUN of a long command
// ends the request at once; the process keeps running in the daemon, and
// the client connects anew for the next request.
TEST_F(ClientDaemonTest, CancelEndsForegroundRun) {
  auto c = NewClient({WithSocketPath(socket)});
  ASSERT_TRUE(c->Connect());
  // The test looks at the process manager directly, because the client's only connection is taken
  // by the foreground RUN.
  auto& pm = d->ProcessManager();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = runAside([&, ctx = ctx] { return drop(c->Run(sleepRun("long", dir.path(), "foreground"), ctx)); },
                    [&, &cancel = cancel] {
                      // The process must be running before the cancel; otherwise the status check
                      // further down would not show that it survives the end of the request.
                      EXPECT_TRUE(testing::WaitUntil([&] {
                        auto p = pm.Get("long");
                        return p && (*p)->IsRunning();
                      }));
                      cancel();
                    });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Message(), "request cut short: context canceled");
  EXPECT_FALSE(c->IsConnected());

  ASSERT_TRUE(c->Connect());
  auto status = c->ProcStatus("long");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->State, "running");
  // Stops the process by force, so that the long sleep does not outlive the test.
  EXPECT_TRUE(c->ProcStop("long", true));
}

// A reply nested far deeper than any the daemon writes is refused before
// anything copies it. Page data as deep as a page may send, inside the
// reply's own records, still comes through.
TEST_F(ClientWireTest, DeeplyNestedReplies) {
  // The brackets balance, so the depth of 300000 is what is wrong with this value. A parser or
  // copier that recursed once per level could run out of stack on it.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  answerWith({protocol::FormatJSON(R"({"process_id":"dev","x":)" + deep + "}")});
  auto status = client->ProcStatus("dev");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "failed to unmarshal result: nested deeper than 256 levels");
  // Sent on the same connection without a reconnect: the refused reply was read up to its end, so
  // the next request still gets its own answer. Info reports the same excess as invalid JSON, in
  // contrast to the depth message from ProcStatus.
  answerWith({protocol::FormatJSON(R"({"version":"0.1.0","x":)" + deep + "}")});
  auto info = client->Info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "failed to unmarshal info: invalid JSON");

  // The page data uses the whole kMaxJSONDepth by itself, and the reply object and the "x" object
  // around it add two levels. The limit for a whole reply must therefore leave room above
  // kMaxJSONDepth, or the deepest page data could not get through.
  const std::string page = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  answerWith({protocol::FormatJSON(R"({"process_id":"dev","x":{"data":)" + page + "}}")});
  auto wrapped = client->ProcStatus("dev");
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  EXPECT_EQ(wrapped->ProcessID, "dev");
}

}  // namespace
}  // namespace zelk::daemon
