// The process and project commands over the daemon's real socket, with real
// children: replies and their keys, the error texts, output filters, the
// directory filter of PROC LIST, port clean-up, project detection, and the
// end of foreground waits when the daemon stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <re2/re2.h>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/daemon/client.h"
#include "internal/daemon/server.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::WireClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A decoded reply as the JSON its record writes.
template <RecordType R>
json asJson(const R& reply) {
  return json::parse(EncodeJSON(reply));
}

std::set<std::string> keysOf(const json& j) {
  std::set<std::string> keys;
  for (auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// A command with a data part, as a client writes it.
std::string withData(std::string verb, std::string subVerb, std::string data) {
  protocol::Command cmd;
  cmd.Verb = std::move(verb);
  cmd.SubVerb = std::move(subVerb);
  cmd.Data = std::move(data);
  return protocol::FormatCommand(cmd);
}

std::string runJSON(const protocol::RunConfig& cfg) { return withData("RUN-JSON", "", ToJson(cfg).dump()); }

protocol::RunConfig rawRun(std::string id, std::string path, std::string mode, std::string command,
                           std::vector<std::string> args = {}) {
  protocol::RunConfig cfg;
  cfg.ID = std::move(id);
  cfg.Path = std::move(path);
  cfg.Mode = std::move(mode);
  cfg.Raw = true;
  cfg.Command = std::move(command);
  cfg.Args = std::move(args);
  return cfg;
}

protocol::RunConfig scriptRun(std::string path, std::string script, std::string mode = "",
                              std::vector<std::string> args = {}) {
  protocol::RunConfig cfg;
  cfg.Path = std::move(path);
  cfg.Mode = std::move(mode);
  cfg.ScriptName = std::move(script);
  cfg.Args = std::move(args);
  return cfg;
}

protocol::OutputFilter streamFilter(std::string stream) {
  protocol::OutputFilter f;
  f.Stream = std::move(stream);
  return f;
}

protocol::DirectoryFilter dirFilter(std::string directory, bool global = false) {
  protocol::DirectoryFilter f;
  f.Directory = std::move(directory);
  f.Global = global;
  return f;
}

DaemonConfig testConfig(const std::string& socket) {
  DaemonConfig cfg;
  cfg.SocketPath = socket;
  cfg.MaxClients = 100;
  cfg.WriteTimeout = 30s;
  cfg.ProcessConfig.GracefulTimeout = 2s;
  return cfg;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFd(-1);
    writeFile(node + "/package.json", R"({"name":"web","scripts":{"dev":"echo dev-ran"}})");
    writeFile(gomod + "/go.mod", "module example.com/tool\n");
    std::filesystem::create_directories(empty);
    daemon = New(testConfig(socket));
    auto r = daemon->Start();
    ASSERT_TRUE(r) << r.error().Message();
  }
  void TearDown() override {
    daemon.reset();
    SetLogFd(2);
  }

  WireClient dial() {
    auto c = WireClient::Dial(socket);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  std::unique_ptr<Client> client() {
    auto c = NewClient({WithSocketPath(socket)});
    auto r = c->Connect();
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }
  // One command whose reply must be JSON.
  json call(WireClient& c, std::string_view raw) {
    auto r = c.Call(raw);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Type, "JSON") << r->Code << " " << r->Message;
    return json::parse(r->Data, nullptr, false);
  }

  TempDir dir;
  std::string socket = dir.file("d.sock");
  std::string node = dir.file("node");
  std::string gomod = dir.file("go");
  std::string empty = dir.file("empty");
  std::unique_ptr<Daemon> daemon;
};

// Every refusal is one ERR with its code and text, and the connection
// answers the next command.
TEST_F(HandlersTest, ErrorReplies) {
  auto c = dial();
  struct Case {
    std::string raw;
    std::string code;
    std::string message;
    bool prefix = false;  // message is only the start of the text
  };
  const Case cases[] = {
      {"RUN-JSON;;", "invalid_args", "RUN-JSON requires JSON data"},
      {runJSON({}), "invalid_args", "script_name required (or use raw=true)"},
      {withData("RUN-JSON", "", "{nope"), "invalid_args", "invalid JSON: ", true},
      {withData("RUN-JSON", "", R"({"raw":"yes"})"), "invalid_args", "invalid JSON: ",
       true},
      {runJSON(rawRun("", "", "", "")), "invalid_args", "raw mode requires command"},
      {runJSON(rawRun("x", dir.path(), "fg", "true")), "invalid_args", "invalid mode: fg"},
      {runJSON(scriptRun(dir.file("missing"), "dev")), "internal",
       "project detection failed: stat " + dir.file("missing") + ": ", true},
      {runJSON(scriptRun(node, "nope")), "not_found",
       "unknown script \"nope\". Available: test, lint, build, dev, start, install, typecheck"},
      {"RUN a . background;;", "invalid_args", "RUN requires: <id> <path> <mode> <command> [args...]"},
      {"RUN a . Background true;;", "invalid_args", "invalid mode: Background"},
      // "status" is taken as a sub-verb, which leaves three arguments.
      {"RUN status . background true;;", "invalid_args", "RUN requires: <id> <path> <mode> <command> [args...]"},
      {"PROC STATUS;;", "invalid_args", "PROC STATUS requires process_id"},
      {"PROC STATUS ghost;;", "not_found", "ghost"},
      {"PROC OUTPUT;;", "invalid_args", "PROC OUTPUT requires process_id"},
      {"PROC OUTPUT ghost tail=1;;", "not_found", "ghost"},
      {"PROC STOP;;", "invalid_args", "PROC STOP requires process_id"},
      {"PROC STOP ghost force;;", "not_found", "ghost"},
      {withData("PROC", "LIST", "{"), "invalid_args",
       "invalid filter JSON: ", true},
      {"PROC CLEANUP-PORT;;", "invalid_args", "PROC CLEANUP-PORT requires port number"},
      {"PROC CLEANUP-PORT 0;;", "invalid_args", "invalid port number"},
      {"PROC CLEANUP-PORT 70000;;", "invalid_args", "invalid port number"},
      {"PROC CLEANUP-PORT -80;;", "invalid_args", "invalid port number"},
      {"PROC CLEANUP-PORT 80x;;", "invalid_args", "invalid port number"},
      {"DETECT " + dir.file("missing") + ";;", "internal", "stat " + dir.file("missing") + ": ", true},
      {withData("DETECT", "", "{"), "invalid_args", "invalid JSON: ", true},
      {withData("DETECT", "", R"({"path":7})"), "invalid_args", "invalid JSON: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto r = c.Call(tc.raw);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, "ERR");
    EXPECT_EQ(r->Code, tc.code);
    if (tc.prefix) {
      EXPECT_THAT(r->Message, StartsWith(tc.message));
      EXPECT_GT(r->Message.size(), tc.message.size());
    } else {
      EXPECT_EQ(r->Message, tc.message);
    }
  }
  // A command that cannot be started is the manager's failure.
  auto bad = c.Call("RUN x " + dir.path() + " background /nonexistent/prog;;");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Code, "internal");
  EXPECT_FALSE(bad->Message.empty());
  EXPECT_EQ(c.Call("PING;;")->Type, "PONG");
}

// A background RUN answers at once; a second one reuses the live process;
// STATUS reports it; a forced STOP kills it within a few hundred ms.
TEST_F(HandlersTest, BackgroundRunReuseStatusAndForcedStop) {
  auto c = dial();
  auto first = call(c, "RUN srv " + dir.path() + " background sleep 30;;");
  EXPECT_EQ(keysOf(first), (std::set<std::string>{"command", "pid", "process_id"}));
  EXPECT_EQ(first["process_id"], "srv");
  EXPECT_EQ(first["command"], "sleep 30");
  int pid = first["pid"];
  EXPECT_TRUE(alive(pid));

  auto again = call(c, "RUN srv " + dir.path() + " background sleep 30;;");
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["state"], "running");
  EXPECT_EQ(again["pid"], pid);

  auto status = call(c, "PROC STATUS srv;;");
  EXPECT_EQ(keysOf(status), (std::set<std::string>{"exit_code", "process_id", "runtime", "state", "summary"}));
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["summary"], "running");
  EXPECT_EQ(status["exit_code"], -1);
  EXPECT_TRUE(RE2::FullMatch(status["runtime"].get<std::string>(), R"(\d+ms|\d+\.\ds)"))
      << status["runtime"];

  auto t0 = std::chrono::steady_clock::now();
  auto stopped = call(c, "PROC STOP srv force;;");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "no 5 s grace period";
  // A child ended by a signal ends failed, even when we asked it to stop.
  EXPECT_EQ(stopped, (json{{"process_id", "srv"}, {"state", "failed"}, {"success", true}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return !alive(pid); }));

  // A command without arguments keeps the separating space.
  auto solo = call(c, "RUN solo " + dir.path() + " background true;;");
  EXPECT_EQ(solo["command"], "true ");
  auto info = daemon->Info();
  EXPECT_EQ(info.ProcessInfo.TotalStarted, 2);
}

// A foreground RUN waits for the end and reports it; foreground-raw adds
// the captured streams, with bytes that are not UTF-8 replaced.
TEST_F(HandlersTest, ForegroundRunReportsExitAndOutput) {
  auto cl = client();
  auto fg = cl->Run(rawRun("fg", dir.path(), "foreground", "sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(fg) << fg.error().Message();
  EXPECT_EQ(keysOf(asJson(*fg)), (std::set<std::string>{"command", "exit_code", "pid", "process_id", "runtime", "state"}));
  EXPECT_EQ(asJson(*fg)["exit_code"], 3);
  EXPECT_EQ(asJson(*fg)["state"], "failed");
  EXPECT_EQ(asJson(*fg)["command"], "sh -c echo out; echo err >&2; exit 3");

  // The finished record under the same id is replaced.
  auto raw = cl->Run(rawRun("fg", dir.path(), "foreground-raw", "sh", {"-c", "echo out; printf 'x\\377' >&2"}));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(asJson(*raw)["cleaned_previous"], true);
  EXPECT_EQ(asJson(*raw)["exit_code"], 0);
  EXPECT_EQ(asJson(*raw)["stdout"], "out\n");
  EXPECT_EQ(asJson(*raw)["stderr"], "x\xEF\xBF\xBD");

  // No id and no script name: a generated id.
  auto anon = cl->Run(rawRun("", dir.path(), "foreground", "true"));
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_TRUE(RE2::FullMatch(asJson(*anon)["process_id"].get<std::string>(), R"(proc-\d{1,5})"))
      << asJson(*anon)["process_id"];
}

// A script name runs the project's command for it, with the extra
// arguments after the table's own.
TEST_F(HandlersTest, RunScriptOfNodeProject) {
  auto cl = client();
  auto r = cl->Run(scriptRun(node, "dev", "foreground-raw", {"--", "extra"}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(asJson(*r)["process_id"], "dev");
  EXPECT_EQ(asJson(*r)["command"], "npm run dev -- extra");
  EXPECT_EQ(asJson(*r)["exit_code"], 0) << asJson(*r)["stderr"];
  EXPECT_THAT(asJson(*r)["stdout"].get<std::string>(), HasSubstr("dev-ran extra"));
}

// The filter words of PROC OUTPUT, in order, over stdout "a b err1 c" and
// stderr "E".
TEST_F(HandlersTest, OutputFilters) {
  auto c = dial();
  auto cl = client();
  auto r = cl->Run(rawRun("out", dir.path(), "foreground", "sh", {"-c", R"(printf 'a\nb\nerr1\nc\n'; echo E >&2)"}));
  ASSERT_TRUE(r) << r.error().Message();
  struct Case {
    std::string words;
    std::string want;
  };
  const Case cases[] = {
      {"", "a\nb\nerr1\nc\nE\n"},
      {"stream=stdout", "a\nb\nerr1\nc\n"},
      {"stream=stderr", "E\n"},
      {"stream=both", "a\nb\nerr1\nc\nE\n"},
      {"tail=2", "E\n"},  // the final line feed leaves an empty last line
      {"head=2", "a\nb"},
      {"head=1 tail=1", "a"},
      {"tail=1 tail=3", "c\nE\n"},  // later words win
      {"grep=err", "err1"},
      {"grep=err grep_v", "a\nb\nc\nE\n"},
      {"grep_v", "a\nb\nerr1\nc\nE\n"},
      {"grep=^[ab]$", "a\nb"},
      {"grep=[a-c] stream=stdout tail=1", "c"},
      {"tail=x", "a\nb\nerr1\nc\nE\n"},   // not a number: 0
      {"Tail=1 foo", "a\nb\nerr1\nc\nE\n"},  // prefixes are case-sensitive; others ignored
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.words);
    ASSERT_TRUE(c.Send("PROC OUTPUT out " + tc.words + ";;"));
    auto chunk = c.Read();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->Type, "CHUNK") << chunk->Message;
    EXPECT_EQ(chunk->Data, tc.want);
    EXPECT_EQ(c.Read()->Type, "END");
  }
  auto bad = c.Call("PROC OUTPUT out grep=(;;");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Code, "invalid_args");
  EXPECT_THAT(bad->Message, StartsWith("invalid grep pattern: missing )"));

  // Nothing printed: one empty chunk and END.
  ASSERT_TRUE(cl->Run(rawRun("quiet", dir.path(), "foreground", "true")));
  ASSERT_TRUE(c.Send("PROC OUTPUT quiet;;"));
  auto chunk = c.Read();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Type, "CHUNK");
  EXPECT_EQ(chunk->Data, "");
  EXPECT_EQ(c.Read()->Type, "END");
  auto viaClient = cl->ProcOutput("out", streamFilter("stderr"));
  ASSERT_TRUE(viaClient);
  EXPECT_EQ(*viaClient, "E\n");
}

// The record form of PROC OUTPUT: the filter as JSON in the data part, for
// phrases that words cannot carry; it replaces any filter words.
TEST_F(HandlersTest, OutputFilterRecord) {
  auto c = dial();
  auto cl = client();
  auto r = cl->Run(rawRun("phrase", dir.path(), "foreground", "sh",
                          {"-c", R"(printf 'VITE ready in 5 ms\nready\nError: connect ECONNREFUSED\n'; echo 'Error: x' >&2)"}));
  ASSERT_TRUE(r) << r.error().Message();
  auto outputOf = [](std::vector<std::string> words, std::string data) {
    protocol::Command cmd{"PROC", "OUTPUT", {"phrase"}, std::move(data)};
    cmd.Args.insert(cmd.Args.end(), words.begin(), words.end());
    return protocol::FormatCommand(cmd);
  };
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {outputOf({}, R"({"grep":"ready in"})"), "VITE ready in 5 ms"},
      {outputOf({}, R"({"grep":"Error: connect"})"), "Error: connect ECONNREFUSED"},
      {outputOf({}, R"({"grep":"Error: ","stream":"stderr"})"), "Error: x"},
      {outputOf({}, R"({"grep":"ready in","grep_v":true,"head":2})"), "ready\nError: connect ECONNREFUSED"},
      {outputOf({}, R"({"tail":2,"stream":"stdout"})"), "Error: connect ECONNREFUSED\n"},
      {outputOf({}, "{}"), "VITE ready in 5 ms\nready\nError: connect ECONNREFUSED\nError: x\n"},
      {outputOf({"tail=1", "stream=stderr"}, R"({"grep":"ready in"})"), "VITE ready in 5 ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    ASSERT_TRUE(c.Send(tc.raw));
    auto chunk = c.Read();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->Type, "CHUNK") << chunk->Message;
    EXPECT_EQ(chunk->Data, tc.want);
    EXPECT_EQ(c.Read()->Type, "END");
  }
  for (const char* bad : {"{", R"({"tail":"x"})"}) {
    SCOPED_TRACE(bad);
    auto refused = c.Call(outputOf({}, bad));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Code, "invalid_args");
    EXPECT_THAT(refused->Message, StartsWith("invalid filter JSON: "));
  }
  auto badPattern = c.Call(outputOf({}, R"({"grep":"( x"})"));
  ASSERT_TRUE(badPattern);
  EXPECT_THAT(badPattern->Message, StartsWith("invalid grep pattern: missing )"));

  // The client picks the record form by itself when a word cannot carry the
  // filter.
  protocol::OutputFilter phrase;
  phrase.Grep = "ready in";
  auto viaClient = cl->ProcOutput("phrase", phrase);
  ASSERT_TRUE(viaClient) << viaClient.error().Message();
  EXPECT_EQ(*viaClient, "VITE ready in 5 ms");
}

// PROC LIST compares project paths byte for byte with the directory asked
// for, "." by default, unless global.
TEST_F(HandlersTest, ListFiltersByExactDirectory) {
  auto cl = client();
  ASSERT_TRUE(cl->Run(rawRun("here", ".", "background", "sleep", {"30"})));
  ASSERT_TRUE(cl->Run(rawRun("there", dir.path(), "background", "sleep", {"30"})));

  auto local = cl->ProcList({});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(asJson(*local)["count"], 1);
  EXPECT_EQ(asJson(*local)["directory"], ".");
  EXPECT_EQ(asJson(*local)["global"], false);
  EXPECT_EQ(asJson(*local)["filtered_by_directory"], true);
  EXPECT_EQ(asJson(*local)["total_in_daemon"], 2);
  ASSERT_EQ(asJson(*local)["processes"].size(), 1u);
  auto entry = asJson(*local)["processes"][0];
  EXPECT_EQ(keysOf(entry), (std::set<std::string>{"command", "id", "project_path", "runtime", "state", "summary"}));
  EXPECT_EQ(entry["id"], "here");
  EXPECT_EQ(entry["command"], "sleep");
  EXPECT_EQ(entry["project_path"], ".");
  EXPECT_EQ(entry["state"], "running");

  struct Case {
    protocol::DirectoryFilter filter;
    int count;
  };
  const Case cases[] = {
      {dirFilter(dir.path()), 1},
      {dirFilter(dir.path() + "/"), 0},
      {dirFilter("", true), 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filter.Directory + (tc.filter.Global ? " global" : ""));
    auto r = cl->ProcList(tc.filter);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(asJson(*r)["count"], tc.count);
    EXPECT_TRUE(asJson(*r)["processes"].is_array());
    EXPECT_EQ(asJson(*r)["processes"].size(), static_cast<size_t>(tc.count));
    EXPECT_EQ(asJson(*r)["filtered_by_directory"], !tc.filter.Global);
  }
}

// DETECT reports type, path, package manager and the script names; without
// a path it looks at the daemon's own working directory.
TEST_F(HandlersTest, DetectProjects) {
  auto cl = client();
  struct Case {
    std::string path;
    std::string type;
    std::string packageManager;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {node, "node", "npm", {"test", "lint", "build", "dev", "start", "install", "typecheck"}},
      {gomod, "go", "", {"test", "test-race", "build", "lint", "vet", "fmt-check", "mod-tidy", "run"}},
      {empty, "unknown", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = cl->Detect(tc.path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(keysOf(asJson(*r)), (std::set<std::string>{"package_manager", "path", "scripts", "type"}));
    EXPECT_EQ(asJson(*r)["type"], tc.type);
    EXPECT_EQ(asJson(*r)["path"], tc.path);
    EXPECT_EQ(asJson(*r)["package_manager"], tc.packageManager);
    ASSERT_TRUE(asJson(*r)["scripts"].is_array());
    EXPECT_EQ(asJson(*r)["scripts"].get<std::vector<std::string>>(), tc.scripts);
  }
  auto here = cl->Detect("");
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_EQ(asJson(*here)["path"], std::filesystem::current_path().string());

  // A folder whose name has a space goes in the data part, and a path there
  // takes the place of one in the words.
  std::string spaced = dir.file("My App");
  writeFile(spaced + "/go.mod", "module example.com/app\n");
  auto viaClient = cl->Detect(spaced);
  ASSERT_TRUE(viaClient) << viaClient.error().Message();
  EXPECT_EQ(asJson(*viaClient)["type"], "go");
  EXPECT_EQ(asJson(*viaClient)["path"], spaced);
  auto c = dial();
  auto both = call(c, protocol::FormatCommand({"DETECT", "", {node}, ToJson(protocol::DetectConfig{spaced}).dump()}));
  EXPECT_EQ(both["path"], spaced);
  auto emptyPath = call(c, withData("DETECT", "", "{}"));
  EXPECT_EQ(emptyPath["path"], std::filesystem::current_path().string());
}

// CLEANUP-PORT kills the holder of a busy port, and reports null on a free
// one.
TEST_F(HandlersTest, CleanupPort) {
  auto cl = client();
  // A free port: bound, read, released.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int freePort = ntohs(addr.sin_port);
  ::close(probe);
  auto none = cl->ProcCleanupPort(freePort);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(asJson(*none), (json{{"killed_pids", nullptr}, {"success", true}}));

  const char* listener =
      "import socket,time\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(60)\n";
  auto started = cl->Run(rawRun("holder", dir.path(), "background", "/usr/bin/python3", {"-c", listener}));
  ASSERT_TRUE(started) << started.error().Message();
  int pid = started->PID;
  std::string port;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto out = cl->ProcOutput("holder", streamFilter("stdout"));
    if (out && out->ends_with("\n")) port = out->substr(0, out->size() - 1);
    return !port.empty();
  }));
  auto killed = cl->ProcCleanupPort(std::stoi(port));
  ASSERT_TRUE(killed) << killed.error().Message();
  EXPECT_EQ(asJson(*killed)["killed_pids"], json::array({pid}));
  EXPECT_EQ(asJson(*killed)["success"], true);
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon->ProcessManager().Get("holder").value()->IsDone(); }));
}

// Stop ends every child and every foreground wait.
TEST_F(HandlersTest, StopEndsProcessesAndForegroundWaits) {
  auto cl = client();
  auto bg = cl->Run(rawRun("bg", dir.path(), "background", "sleep", {"30"}));
  ASSERT_TRUE(bg) << bg.error().Message();
  auto fgClient = client();
  Result<protocol::RunReply> fgResult;
  std::thread fg([&] { fgResult = fgClient->Run(rawRun("fg", dir.path(), "foreground", "sleep", {"30"})); });
  auto& pm = daemon->ProcessManager();
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto p = pm.Get("fg");
    return p && (*p)->IsRunning();
  }));
  int fgPid = (*pm.Get("fg"))->PID();
  int bgPid = bg->PID;

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto stopped = daemon->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  fg.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(fgResult);
  EXPECT_FALSE(alive(fgPid));
  EXPECT_FALSE(alive(bgPid));
}

// Cancelling the daemon's token ends a foreground wait with ERR timeout: a
// process the request started is stopped, a reused one keeps running. (In a
// real stop the connection is closed at the same moment, so this is seen
// here on a connection that stays open.)
TEST(HandlersTokenTest, ForegroundWaitEndsWithTimeout) {
  SetLogFd(-1);
  TempDir dir;
  Daemon::Impl impl(testConfig(dir.file("unused.sock")));
  auto open = [&](int64_t id) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto conn = std::make_shared<Connection>(id, Fd(sv[0]), impl);
    return std::make_pair(conn, WireClient(Fd(sv[1])));
  };
  auto [connA, a] = open(1);
  auto [connB, b] = open(2);
  std::thread threadA([c = connA] { c->Handle(); });
  std::thread threadB([c = connB] { c->Handle(); });

  auto bg = b.Call(runJSON(rawRun("shared", dir.path(), "background", "sleep", {"30"})));
  ASSERT_TRUE(bg);
  ASSERT_EQ(bg->Type, "JSON") << bg->Message;
  ASSERT_TRUE(b.Send(runJSON(rawRun("shared", dir.path(), "foreground", "sleep", {"30"}))));
  ASSERT_TRUE(a.Send(runJSON(rawRun("fresh", dir.path(), "foreground", "sleep", {"30"}))));
  // Past the manager's watch after the start, the handler is in its wait.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto p = impl.pm->Get("fresh");
    return p && (*p)->IsRunning() && (*p)->Runtime() > 1800ms;
  }));
  impl.cancel();

  for (auto* c : {&a, &b}) {
    auto r = c->Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, "ERR");
    EXPECT_EQ(r->Code, "timeout");
    EXPECT_EQ(r->Message, "process cancelled");
  }
  EXPECT_TRUE((*impl.pm->Get("fresh"))->IsDone());
  EXPECT_TRUE((*impl.pm->Get("shared"))->IsRunning());

  ::shutdown(a.fd(), SHUT_RDWR);
  ::shutdown(b.fd(), SHUT_RDWR);
  threadA.join();
  threadB.join();
  SetLogFd(2);
}

}  // namespace
}  // namespace zelk::daemon
