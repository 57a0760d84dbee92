/*
 * Runs the tool handlers against a fake daemon on a socket in a temporary directory, and against a
 * socket where nothing listens. The fixture chooses an answer by the start of the message, unless
 * a test has set a fixed one with answerWith. Tests compare the output records, often as JSON, and
 * then look at the messages the server recorded to see what was sent. The number of accepted
 * connections tells a kept connection from a new one.
 */
#include "internal/tools/daemon_tools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/daemon/test_support.h"
#include "internal/testing/testing.h"
#include "internal/tools/reference.h"

namespace zelk::tools {
namespace {

// Discards the value and keeps the error, so that calls with different output types fit one table
// of Result<> functions.
template <typename T>
Result<> dropValue(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

using testing::FakeServer;
using testing::TempDir;

// The data part of a wire message, decoded.
std::string dataOf(const std::string& message) {
  // The data follows the first newline as Base64. A message without a newline, or with data that
  // does not decode, gives an empty string, so a comparison with expected JSON fails plainly.
  auto at = message.find('\n');
  if (at == std::string::npos) return {};
  return Base64Decode(message.substr(at + 1)).value_or("");
}

// DaemonTools against a scripted daemon: what each action sends, and how
// the answer becomes the tool's output.
class DaemonToolsTest : public ::testing::Test {
 protected:
  static daemon::AutoStartConfig configFor(const std::string& socket) {
    daemon::AutoStartConfig config;
    config.SocketPath = socket;
    config.DaemonPath = "/nonexistent/zelk";  // never start the test binary
    // Keeps a test that cannot connect from waiting long.
    config.StartTimeout = std::chrono::milliseconds(300);
    return config;
  }

  // The first matching prefix wins, so the longer "PROC CLEANUP-PORT 3000" has to stand before
  // "PROC CLEANUP-PORT". Messages that match nothing, such as the run request, get the process
  // record at the end.
  FakeServer::Answer reply(const std::string& m) {
    {
      // Keeps the read of canned apart from a change made by answerWith. The lock is released
      // before the prefixes are tried, as they use no shared state.
      std::lock_guard lock(mu);
      if (canned) return *canned;
    }
    if (m.starts_with("DETECT")) return {protocol::FormatJSON(R"({"type":"unknown","scripts":null})")};
    // Two chunks and an end mark, so that the client has to join the pieces.
    if (m.starts_with("PROC OUTPUT")) return {protocol::FormatChunk("a\n") + protocol::FormatChunk("b\n") + "END;;"};
    if (m.starts_with("PROC CLEANUP-PORT 3000")) return {protocol::FormatJSON(R"({"success":true,"killed_pids":[12,13]})")};
    if (m.starts_with("PROC CLEANUP-PORT")) return {protocol::FormatJSON(R"({"success":true,"killed_pids":[]})")};
    if (m.starts_with("PROXY START")) return {protocol::FormatJSON(R"({"id":"web","target_url":"http://x","listen_addr":"127.0.0.1:12345"})")};
    if (m.starts_with("PROXY TOAST")) return {protocol::FormatJSON(R"({"success":true,"sent_count":2})")};
    if (m.starts_with("PROXY STATUS")) {
      return {protocol::FormatJSON(
          R"({"id":"web","running":true,"total_requests":5,"log_stats":{"total_entries":3,"available_entries":3,"max_size":1000,"dropped":0}})")};
    }
    if (m.starts_with("PROC LIST")) {
      return {protocol::FormatJSON(
          R"({"count":1,"directory":"/p","global":false,"processes":[{"id":"dev","command":"npm run dev","state":"running","summary":"s","runtime":"1.0s","project_path":"/p"}]})")};
    }
    return {protocol::FormatJSON(R"({"process_id":"dev","pid":42,"command":"npm run dev","exit_code":0.0})")};
  }

  // The answer stays in force for every later message until it is replaced; it is not used up by
  // one request.
  void answerWith(FakeServer::Answer answer) {
    std::lock_guard lock(mu);
    canned = std::move(answer);
  }

  // The order of these members matters. The socket path needs dir, and the server's handler uses
  // mu and canned, so they are built before it. Destruction runs backwards: dt closes its
  // connection first, then the server goes, and the directory goes last.
  TempDir dir;
  std::string socket = dir.file("d.sock");
  std::mutex mu;
  std::optional<FakeServer::Answer> canned;
  FakeServer server{socket, [this](int, const std::string& m) { return reply(m); }};
  DaemonTools dt{configFor(socket)};
  Context ctx;
};

// Requests carry the defaults the tools fill in; answers map to records.
TEST_F(DaemonToolsTest, RequestsAndOutputs) {
  ASSERT_TRUE(server.ok());
  auto detect = dt.Detect(ctx, DetectInput{dir.path()});
  ASSERT_TRUE(detect) << detect.error().Message();
  // The scripted answer has null for scripts, and the output shows an empty list.
  EXPECT_EQ(EncodeJSON(*detect), R"({"type":"unknown","name":"","scripts":[]})");

  RunInput run;
  run.ScriptName = "dev";
  auto ran = dt.Run(ctx, run);
  ASSERT_TRUE(ran);
  // The answer's exit code 0.0 is accepted, and the output leaves out the zero code and the empty
  // texts.
  EXPECT_EQ(EncodeJSON(*ran), R"({"process_id":"dev","pid":42,"command":"npm run dev"})");

  ProcInput port;
  port.Action = "cleanup_port";
  port.Port = 3000;
  auto killed = dt.Proc(ctx, port);
  ASSERT_TRUE(killed);
  EXPECT_EQ(EncodeJSON(*killed), R"({"success":true,"killed_pids":[12,13],"message":"Killed 2 process(es) on port 3000"})");
  port.Port = 3001;
  // Port 3001 falls through to the general cleanup answer with its empty PID list, which gives the
  // other wording.
  EXPECT_EQ(dt.Proc(ctx, port)->Message, "No processes found listening on port 3001");

  ProcInput output;
  output.Action = "output";
  output.ProcessID = "dev";
  // The only filter set, so it should be the only one in the message checked further down.
  output.Tail = 3;
  EXPECT_EQ(EncodeJSON(*dt.Proc(ctx, output)), R"({"process_id":"dev","output":"a\nb\n"})");

  ProcInput list;
  list.Action = "list";
  // The scripted "global":false does not appear in the output, while the directory does.
  EXPECT_EQ(EncodeJSON(*dt.Proc(ctx, list)),
            R"({"count":1,"processes":[{"id":"dev","command":"npm run dev","state":"running","summary":"s","runtime":"1.0s","project_path":"/p"}],"directory":"/p"})");

  ProxyInput start;
  start.Action = "start";
  start.ID = "web";
  start.TargetURL = "http://x";
  auto started = dt.Proxy(ctx, start);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Message, "Proxy started. Access at http://localhost:12345");

  ProxyInput toast;
  toast.Action = "toast";
  toast.ID = "web";
  toast.ToastMessage = "hi";
  EXPECT_EQ(dt.Proxy(ctx, toast)->Message, "Toast sent to 2 connected client(s)");

  ProxyInput status;
  status.Action = "status";
  status.ID = "web";
  EXPECT_EQ(EncodeJSON(*dt.Proxy(ctx, status)),
            R"({"id":"web","running":true,"total_requests":5,"log_stats":{"total_entries":3,"available_entries":3,"max_size":1000,"dropped":0}})");

  auto messages = server.Messages();
  // One message per call, in call order: detect, run, two port cleanups, output, list, start,
  // toast, status. The indexes below depend on it, so a call added in between shifts them.
  ASSERT_EQ(messages.size(), 9u);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(messages[0], "DETECT " + dir.path());
  // Compared as parsed JSON, so key order does not matter. The run input had neither path nor
  // mode: the path became the working directory and the mode "background".
  EXPECT_EQ(nlohmann::json::parse(dataOf(messages[1])),
            nlohmann::json::parse(fmt::format(R"({{"id":"","path":"{}","mode":"background","script_name":"dev"}})", cwd)));
  EXPECT_EQ(messages[4], "PROC OUTPUT dev tail=3");
  EXPECT_EQ(dataOf(messages[5]), fmt::format(R"({{"directory":"{}"}})", cwd));
  // The start input left the port at its default, which is sent as -1. Only the beginning of the
  // message is compared.
  EXPECT_TRUE(messages[6].starts_with("PROXY START web http://x -1 -- ")) << messages[6];
  // The toast type was left empty and is sent as "info"; the unset title and duration are not
  // sent.
  EXPECT_EQ(dataOf(messages[7]), R"({"type":"info","message":"hi"})");
}

// Checks made before any request, and the texts of refusals.
TEST_F(DaemonToolsTest, ErrorTexts) {
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::function<Result<>()> call;
    std::string want;
  };
  // Returns a function that makes the call later, from the table loop. Its arguments are captured
  // by value because the parameters are gone by then.
  auto proc = [this](std::string action, std::string id = "", int port = 0) {
    return [this, action, id, port]() -> Result<> {
      ProcInput in;
      in.Action = action;
      in.ProcessID = id;
      in.Port = port;
      if (auto r = dt.Proc(ctx, in); !r) return Fail(r.error());
      return {};
    };
  };
  auto proxy = [this](std::string action, std::string id = "") {
    return [this, action, id]() -> Result<> {
      ProxyInput in;
      in.Action = action;
      in.ID = id;
      if (auto r = dt.Proxy(ctx, in); !r) return Fail(r.error());
      return {};
    };
  };
  // The cases also fix the order of the checks: start without id and URL complains about the id,
  // and with an id about the URL.
  const Case cases[] = {
      {"proc unknown action", proc("bogus"), "unknown action \"bogus\""},
      {"proc status id", proc("status"), "process_id required for status"},
      {"proc output id", proc("output"), "process_id required for output"},
      {"proc stop id", proc("stop"), "process_id required for stop"},
      {"proc port range", proc("cleanup_port", "", 70000), "valid port number required (1-65535)"},
      {"proxy start id", proxy("start"), "id required for start"},
      {"proxy start url", proxy("start", "web"), "target_url required for start"},
      {"proxy exec code", proxy("exec", "web"), "code required for exec"},
      {"proxy toast message", proxy("toast", "web"), "toast_message required for toast"},
      {"proxy unknown", proxy("zap"), "unknown action \"zap\""},
      {"proxylog id", [this]() -> Result<> { return dropValue(dt.ProxyLog(ctx, {})); },
       "proxy_id required"},
      {"currentpage get", [this]() -> Result<> {
         CurrentPageInput in;
         in.ProxyID = "web";
         in.Action = "get";
         return dropValue(dt.CurrentPage(ctx, in));
       },
       "session_id required for get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Every case did get a connection first, but none may have sent a request.
  EXPECT_TRUE(server.Messages().empty());

  // From here on the daemon itself refuses. The code and text of its ERR line have to appear in
  // the message after the name of the tool.
  answerWith({"ERR internal boom;;"});
  EXPECT_EQ(dt.Run(ctx, {}).error().Message(), "run failed: daemon error: [internal] boom");
  answerWith({"ERR not_found test;;"});
  EXPECT_EQ(proc("output", "test")().error().Message(), "proc failed: daemon error: [not_found] test");
  // A refusal with JSON details is worded differently: the unknown action, the valid ones and an
  // example, in place of the "daemon error" text.
  answerWith({R"(ERR invalid_action {"code":"invalid_action","message":"m","action":"x","valid_actions":["LIST"]};;)"});
  EXPECT_EQ(proxy("list")().error().Message(),
            "proxy: unknown action \"x\"\n\nValid actions: LIST\n\nExamples:\n  proxy {action: \"list\", ...}\n");
  EXPECT_EQ(server.Accepted(), 1);  // refusals keep the connection
}

// The exec action answers help and describe from the API reference before it
// looks at id or code, and sends nothing to the daemon for them.
TEST_F(DaemonToolsTest, ExecReferenceAnswers) {
  ASSERT_TRUE(server.ok());
  std::vector<std::string> names;
  // The expected list is built from the same table the tool uses, so the cases below need no copy
  // of it. The two checks that follow fix both ends of the list, and a function added at either
  // end needs them changed.
  for (const auto& f : KorvaneAPIDocs.Functions) names.push_back(f.Name);
  const std::string all = FormatList(names);
  ASSERT_TRUE(all.starts_with("[log debug info warn error screenshot getElementInfo ")) << all;
  ASSERT_TRUE(all.ends_with(" isConnected getStatus inspect diagnoseLayout]")) << all;

  struct Case {
    const char* name;
    bool help;
    std::string describe;
    std::string id, code;
    bool success;
    std::string message;
  };
  // Help wins over describe, and both win over id and code. The last case has a quote and a
  // newline in the name, which must come out escaped in the message.
  const Case cases[] = {
      {"help", true, "", "", "", true, GetAPIOverview()},
      {"help before describe, id and code", true, "log", "web", "1+1", true, GetAPIOverview()},
      {"describe dotted", false, "interactions.getLastClick", "", "", true,
       *GetFunctionDescription("interactions.getLastClick")},
      {"describe before id and code", false, "screenshot", "web", "1+1", true, *GetFunctionDescription("screenshot")},
      {"describe unknown", false, "getHistory", "", "", false,
       "Function \"getHistory\" not found.\n\nAvailable functions:\n" + all},
      {"describe quoted", false, "a\"b\n", "web", "", false,
       "Function \"a\\\"b\\n\" not found.\n\nAvailable functions:\n" + all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyInput in;
    in.Action = "exec";
    in.Help = c.help;
    in.Describe = c.describe;
    in.ID = c.id;
    in.Code = c.code;
    auto out = dt.Proxy(ctx, in);
    // Even an unknown function name is an ordinary answer with Success false, not an error result.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Success, c.success);
    EXPECT_EQ(out->Message, c.message);
    // No execution id means that the code given in some of the cases was not run.
    EXPECT_TRUE(out->ExecutionID.empty());
  }
  EXPECT_TRUE(server.Messages().empty());
}

// A connection that breaks is dropped, and the next call connects again.
TEST_F(DaemonToolsTest, ReconnectsAfterBrokenConnection) {
  ASSERT_TRUE(server.ok());
  // The empty answer with the flag set stands for a connection that breaks during the request, as
  // opposed to a refusal.
  answerWith({"", true});
  auto broken = dt.Run(ctx, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("run failed: ")) << broken.error().Message();
  // Has to be replaced before the next call, or that one would break in the same way.
  answerWith({protocol::FormatJSON(R"({"type":"go","scripts":["test"]})")});
  auto detect = dt.Detect(ctx, {});
  ASSERT_TRUE(detect) << detect.error().Message();
  EXPECT_EQ(detect->Type, "go");
  // One connection for the broken call and one for the next: requestFailed emptied the slot, so
  // ensureConnected had to connect again.
  EXPECT_EQ(server.Accepted(), 2);
}

// With no daemon and none startable, every tool reports the connection
// failure, whatever the action.
TEST(DaemonToolsNoDaemon, ConnectionFailure) {
  TempDir dir;
  daemon::AutoStartConfig config;
  config.SocketPath = dir.file("none.sock");
  config.DaemonPath = "/nonexistent/zelk";
  config.StartTimeout = std::chrono::milliseconds(300);
  DaemonTools dt(config);
  // Help needs nothing from the daemon, yet it fails here, because Proxy connects before it looks
  // at the action.
  ProxyInput help;
  help.Action = "exec";
  help.Help = true;
  auto r = dt.Proxy(Context(), help);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to connect to daemon: ")) << r.error().Message();

  // Status only probes the socket, so it succeeds without a daemon. Its false running flag does
  // not show in the JSON.
  DaemonInput status{"status"};
  auto out = dt.Daemon(Context(), status);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeJSON(*out), fmt::format(R"({{"socket_path":"{}","message":"Daemon is not running"}})", config.SocketPath));
  DaemonInput stop{"stop"};
  EXPECT_EQ(dt.Daemon(Context(), stop)->Message, "Daemon is not running");
  auto info = dt.Daemon(Context(), DaemonInput{"info"});
  ASSERT_FALSE(info);
  // Two prefixes: the outer one from the info action, the inner one from ensureConnected.
  EXPECT_TRUE(info.error().Message().starts_with("daemon not running: failed to connect to daemon: "));
  EXPECT_EQ(dt.Daemon(Context(), DaemonInput{"zap"}).error().Message(),
            "unknown action \"zap\". Use: status, info, start, stop, restart");
}

// A page session of the daemon's answer becomes the tool's record: the
// counts and times as given, and the details, when the answer has them, with
// each event as its dictionary.
TEST(DaemonTools, ConvertsPageSessions) {
  auto start = ParseRFC3339("2024-05-01T12:00:00Z");
  ASSERT_TRUE(start);
  // Last activity, load time and the detail lists are left unset on purpose, so that the checks
  // below show what each of them turns into.
  protocol::PageSessionReply reply{
      .Active = true, .ID = "page-1", .PageTitle = "T", .ResourceCount = 2, .StartTime = *start, .URL = "/"};
  auto brief = convertToPageSessionOutput(reply);
  EXPECT_EQ(brief.ID, "page-1");
  EXPECT_EQ(brief.ResourceCount, 2);
  EXPECT_EQ(brief.StartTime, FormatRFC3339Nano(*start));
  EXPECT_EQ(brief.LastActivity, "0001-01-01T00:00:00Z");
  EXPECT_EQ(brief.LoadTimeMs, 0);
  EXPECT_TRUE(brief.Resources.empty());
  EXPECT_TRUE(brief.Errors.empty());

  // Fills the optional fields of the same reply, so the second conversion differs from the first
  // only in them.
  reply.LoadTimeMs = 850;
  reply.Resources = {{"a", "b"}};
  reply.Errors = {{{.LineNo = 3, .Message = "boom"}}};
  reply.Interactions = {{{.EventType = "click", .ID = "metric-1", .Target = {.Tag = "button"}, .URL = "u"}}};
  auto full = convertToPageSessionOutput(reply);
  EXPECT_EQ(full.LoadTimeMs, 850);
  EXPECT_EQ(full.Resources, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(full.Errors.size(), 1u);
  // Fields the record did not set are still written, as 0 or as empty text. The keys come out in
  // alphabetical order, as the JSON library sorts them.
  EXPECT_EQ(full.Errors[0].Value.dump(), R"({"colno":0,"lineno":3,"message":"boom","source":"","stack":""})");
  ASSERT_EQ(full.Interactions.size(), 1u);
  // The nested target is written out in full too, with its empty lists and texts, although only
  // its tag was set.
  EXPECT_EQ(full.Interactions[0].Value.dump(),
            R"({"event_type":"click","id":"metric-1","target":{"attributes":{},"classes":[],"id":"","selector":"",)"
            R"("tag":"button","text":""},"timestamp":"0001-01-01T00:00:00Z","url":"u"})");
}

}  // namespace
}  // namespace zelk::tools
