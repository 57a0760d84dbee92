// The exact bytes of every reply the daemon writes: each verb's OK, JSON,
// CHUNK and PONG answers and its refusals, over the real socket. Clients
// and tools read these texts (key order, null against empty list, which
// keys are left out), so the table pins each one whole. Only what differs
// from run to run is replaced before comparing: process ids, ports, times,
// runtimes and the test's own paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/daemon/server.h"
#include "internal/proxy/proxy_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy::testing::Target;
using testing::TempDir;
using testing::WireClient;

// Rows with a well-formed data payload are built here, so `FormatCommand` does the encoding and
// framing. The PING row with bad base64 is spelled out by hand because its payload has to be
// wrong. An empty `data` is what commands without a payload pass.
std::string command(std::string verb, std::string subVerb, std::vector<std::string> args, std::string data = "") {
  protocol::Command cmd;
  cmd.Verb = std::move(verb);
  cmd.SubVerb = std::move(subVerb);
  cmd.Args = std::move(args);
  cmd.Data = std::move(data);
  return protocol::FormatCommand(cmd);
}

// A loopback port that nothing listens on (it was free a moment ago).
int freePort() {
  // The descriptor lives only for this call, so the port is known to be free but not reserved:
  // another process could take it before the caller uses it.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing leaves `sin_port` at 0, which asks the kernel to choose an unused port in `bind`.
  // `getsockname` then overwrites `addr` with the chosen one, in network byte order, hence the
  // `ntohs` at the end. Either call failing yields 0.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A page's end of a proxy's metrics channel.
class Page {
 public:
  // Two kinds of failure: resolving or connecting throws, while a refused websocket handshake is
  // stored in `error_` for `Connected()` to report. All calls are synchronous, so nothing ever has
  // to run `ioc_`.
  explicit Page(int port) : ws_(ioc_) {
    asio::ip::tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("localhost:" + std::to_string(port), std::string(proxy::kMetricsPath), error_);
  }
  bool Connected() const { return !error_; }
  // Blocks until one whole message has arrived, with no time limit, so call it only when the proxy
  // is known to have sent something or is about to. A closed connection or text that is not JSON
  // throws.
  json Receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The string from `dump()` is a temporary, which is enough because the blocking `write` finishes
  // before the full expression ends. An asynchronous write would need the text kept alive longer.
  void Send(const json& message) { ws_.write(asio::buffer(message.dump())); }

 private:
  // Must stay declared before `ws_`, which is constructed from it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  // Set only by the handshake; its default value means no error.
  boost::system::error_code error_;
};

// One row of a table. Rows run in order against the same daemon, so a row may depend on what
// earlier ones started, stopped or cleared.
struct Golden {
  std::string raw;   // the command as sent
  std::string want;  // the reply as render() shows it, after normalising
};

// Gives each test its own daemon, socket and project directory, plus one client connection. The
// path of a row is `check` to `call`, which sends the raw text, flattens the reply with `read` and
// masks the varying parts with `normalise`.
class RepliesGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFd(-1);
    std::filesystem::create_directories(project);
    // The presence of this file is what the DETECT rows report as type node with npm. The only
    // script in it is `hello`, yet the expected replies list test, lint, build, dev, start,
    // install and typecheck, so a change in where script names come from will show up there.
    std::ofstream(project + "/package.json") << R"({"name":"app","scripts":{"hello":"echo hello"}})";
    startDaemon(60s);
  }
  // Answers that must come back are not raced against a short limit: only
  // the test of the limit itself sets one.
  void startDaemon(std::chrono::nanoseconds execTimeout) {
    // Client first, then daemon: the old daemon has to be gone before a new one starts on the same
    // socket path. On the first call from `SetUp` both pointers are still null and the resets do
    // nothing.
    wire.reset();
    daemon.reset();
    DaemonConfig cfg;
    cfg.SocketPath = socket;
    cfg.MaxClients = 100;
    cfg.WriteTimeout = 30s;
    cfg.ExecTimeout = execTimeout;
    daemon = New(std::move(cfg));
    // Dialling has to wait until `Start` has succeeded. A fatal failure here during `SetUp` keeps
    // the test body from running, so a body can count on `wire` being set.
    auto r = daemon->Start();
    ASSERT_TRUE(r) << r.error().Message();
    auto c = WireClient::Dial(socket);
    ASSERT_TRUE(c) << c.error().Message();
    wire = std::make_unique<WireClient>(std::move(*c));
  }
  void TearDown() override {
    wire.reset();
    daemon.reset();
    // Undoes the `SetLogFd(-1)` from `SetUp` by pointing the log back at standard error.
    SetLogFd(2);
  }

  // The reply as one line of text: the type, then the ERR code and message,
  // the OK message, or the data part of JSON and CHUNK (a CHUNK reply reads
  // on through END).
  std::string read() {
    // A failed read becomes text rather than an abort, so the mismatch in the table shows the
    // reason. PONG and END carry nothing more to show and fall through to the last line as their
    // bare type. Output "hi\n" sent as one chunk therefore reads as `CHUNK hi\n | END`, the tail
    // coming from the recursive call.
    auto r = wire->Read();
    if (!r) return "read failed: " + r.error().Message();
    if (r->Type == protocol::kResponseErr) return "ERR " + r->Code + " " + r->Message;
    if (r->Type == protocol::kResponseOK) return "OK " + r->Message;
    if (r->Type == protocol::kResponseChunk) return "CHUNK " + r->Data + " | " + read();
    if (r->Type == protocol::kResponseJSON || r->Type == protocol::kResponseData) return r->Type + " " + r->Data;
    return r->Type;
  }
  // One request, then its one reply, on the shared connection. A command whose answer depends on
  // something the test does in between, such as EXEC, must use `wire->Send` and `read` separately.
  std::string call(const std::string& raw) {
    if (auto r = wire->Send(raw); !r) return "send failed: " + r.error().Message();
    return normalise(read());
  }
  std::string normalise(std::string text) {
    auto replaceAll = [&](const std::string& from, const std::string& to) {
      // An empty needle is found at every position, so without this check the loop would insert
      // text forever.
      if (from.empty()) return;
      // The search resumes after the inserted text, so a replacement is never scanned again.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    };
    replaceAll(project, "@DIR@");
    replaceAll(socket, "@SOCKET@");
    replaceAll(target.URL(), "@TARGET@");
    for (const auto& port : ports) replaceAll(":" + port + "\"", ":@PORT@\"");
    RE2::GlobalReplace(&text, R"re("pid":\d+)re", R"("pid":@PID@)");
    // Matches only a bracketed list, so a `null` here is left visible and the tables can tell the
    // two apart.
    RE2::GlobalReplace(&text, R"re("killed_pids":\[[\d,]*\])re", R"("killed_pids":@PIDS@)");
    // The quoted form, used for processes and proxies, is a formatted duration; the next pattern
    // takes the bare number INFO gives for its uptime. `\1` puts back whichever key matched. The
    // `re` delimiter is needed because the pattern contains `)"`, which would end a plain raw
    // string.
    RE2::GlobalReplace(&text, R"re("(runtime|uptime)":"[^"]*")re", R"("\1":"@DUR@")");
    RE2::GlobalReplace(&text, R"re("uptime":\d+)re", R"("uptime":@NS@)");
    // Goes by the shape of the value, not by key, so it covers `timestamp`, `start_time` and
    // `last_activity` alike.
    RE2::GlobalReplace(&text, R"re("\d{4}-\d\d-\d\dT[^"]*")re", R"("@TS@")");
    RE2::GlobalReplace(&text, R"re("execution_id":"[^"]*")re", R"("execution_id":"@EXEC@")");
    return text;
  }
  void check(const std::vector<Golden>& table) {
    for (const auto& g : table) {
      // Adds the command to any failure message. `EXPECT_EQ` lets the remaining rows run, but a
      // wrong early row can make later ones fail too, since they share its state.
      SCOPED_TRACE(g.raw);
      EXPECT_EQ(call(g.raw), g.want);
    }
  }
  std::string listenPortOf(const std::string& id) {
    auto p = daemon->ProxyManager().Get(id);
    if (!p) return "";
    auto addr = (*p)->ListenAddr();
    return addr.substr(addr.rfind(':') + 1);
  }

  // Declared first because the two paths below are built from it, and so that it is destroyed
  // after everything that uses them.
  TempDir dir;
  std::string socket = dir.file("d.sock");
  std::string project = dir.file("app");
  // Ports for `normalise` to mask, as decimal text. A test adds a proxy's port once the proxy has
  // started.
  std::vector<std::string> ports;
  // The backend the proxies point at. The tests send no request through a proxy, which is why the
  // replies show `total_requests` as 0.
  Target target{[](const proxy::testing::SeenRequest&) { return Target::Response(200, "text/plain", "ok"); }};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WireClient> wire;
};

TEST_F(RepliesGoldenTest, DaemonVerbs) {
  // INFO expects zero processes and proxies because the daemon is fresh, and a `client_count` of 1
  // for the fixture's own connection. In the bad PING the length 2 agrees with `!!`, so it is the
  // decoding that fails, at byte 0. SHUTDOWN must stay last, as it ends the daemon the other rows
  // talk to.
  check({
      {"PING;;", "PONG"},
      {"INFO;;",
       R"(JSON {"version":"0.1.0","socket_path":"@SOCKET@","uptime":@NS@,"client_count":1,)"
       R"("process_info":{"active":0,"total_started":0,"total_failed":0},"proxy_info":{"active":0,"total_started":0}})"},
      // An unknown verb fails to parse, before any dispatch.
      {"FROB;;", R"(ERR invalid_args unknown_command:FROB)"},
      {"PROC;;",
       R"(ERR missing_param {"code":"missing_param","message":"action required","command":"PROC",)"
       R"("valid_actions":["STATUS","OUTPUT","STOP","LIST","CLEANUP-PORT"],"param":"action"})"},
      {"PROXY FROB;;",
       R"(ERR invalid_action {"code":"invalid_action","message":"unknown action","command":"PROXY","action":"FROB",)"
       R"("valid_actions":["START","STOP","STATUS","LIST","EXEC","TOAST"]})"},
      {"PING -- 2\n!!;;",
       R"(ERR invalid_args failed to parse data: invalid base64 data: illegal base64 data at input byte 0)"},
      {"SHUTDOWN;;", "OK shutting down"},
  });
}

TEST_F(RepliesGoldenTest, ProcessVerbs) {
  // CLEANUP-PORT kills whatever holds the port, so it is given one that should have no holder;
  // that is what makes `killed_pids` null.
  std::string port = std::to_string(freePort());
  // Three processes carry the table: `g1` keeps running, `g2` exits 0 and `g3` exits 1. The LIST
  // rows count all three, so they must follow the RUN rows and precede the stop of `g1`, whose
  // state then turns to failed. Only `foreground-raw` returns the output inline. The LIST texts
  // use the `j` delimiter because `(exit 1)"` contains the sequence that would end a plain raw
  // string.
  check({
      {"RUN g1 " + project + " background sleep 30;;",
       R"(JSON {"command":"sleep 30","pid":@PID@,"process_id":"g1"})"},
      {"RUN g1 " + project + " background sleep 30;;",
       R"(JSON {"command":"sleep 30","pid":@PID@,"process_id":"g1","reused":true,"state":"running"})"},
      {"RUN g2 " + project + " foreground-raw echo hi;;",
       R"(JSON {"command":"echo hi","exit_code":0,"pid":@PID@,"process_id":"g2","runtime":"@DUR@","state":"stopped","stderr":"","stdout":"hi\n"})"},
      {"RUN g3 " + project + " foreground false;;",
       R"(JSON {"command":"false ","exit_code":1,"pid":@PID@,"process_id":"g3","runtime":"@DUR@","state":"failed"})"},
      {"RUN a b c;;", "ERR invalid_args RUN requires: <id> <path> <mode> <command> [args...]"},
      {"RUN a " + project + " sideways echo;;", "ERR invalid_args invalid mode: sideways"},
      {"RUN-JSON;;", "ERR invalid_args RUN-JSON requires JSON data"},
      {command("RUN-JSON", "", {}, "{"),
       R"(ERR invalid_args invalid JSON: parse error at line 1,)"
       R"( column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {command("RUN-JSON", "", {}, R"({"raw":true})"), "ERR invalid_args raw mode requires command"},
      {command("RUN-JSON", "", {}, "{}"), "ERR invalid_args script_name required (or use raw=true)"},
      {command("RUN-JSON", "", {}, R"({"path":")" + project + R"(","script_name":"nope"})"),
       R"(ERR not_found unknown script "nope". Available: test, lint, build, dev, start, install,)"
       R"( typecheck)"},
      {"PROC STATUS g2;;",
       R"(JSON {"exit_code":0,"process_id":"g2","runtime":"@DUR@","state":"stopped","summary":"passed"})"},
      {"PROC STATUS;;", "ERR invalid_args PROC STATUS requires process_id"},
      {"PROC STATUS ghost;;", "ERR not_found ghost"},
      {"PROC OUTPUT g2;;", "CHUNK hi\n | END"},
      {"PROC OUTPUT g2 grep=(;;",
       R"(ERR invalid_args invalid grep pattern: missing ): ()"},
      {command("PROC", "OUTPUT", {"g2"}, "{"),
       R"(ERR invalid_args invalid filter JSON: parse error at line 1,)"
       R"( column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {"PROC OUTPUT;;", "ERR invalid_args PROC OUTPUT requires process_id"},
      {"PROC OUTPUT ghost;;", "ERR not_found ghost"},
      {command("PROC", "LIST", {}, R"({"directory":")" + project + R"("})"),
       R"j(JSON {"count":3,"directory":"@DIR@","filtered_by_directory":true,"global":false,)j"
       R"j("processes":[{"command":"sleep","id":"g1","project_path":"@DIR@","runtime":"@DUR@",)j"
       R"j("state":"running","summary":"running"},{"command":"echo","id":"g2","project_path":"@DIR@",)j"
       R"j("runtime":"@DUR@","state":"stopped","summary":"passed"},{"command":"false","id":"g3",)j"
       R"j("project_path":"@DIR@","runtime":"@DUR@","state":"failed","summary":"failed (exit 1)"}],)j"
       R"j("total_in_daemon":3})j"},
      {command("PROC", "LIST", {}, R"({"directory":"/nowhere"})"),
       R"(JSON {"count":0,"directory":"/nowhere","filtered_by_directory":true,"global":false,)"
       R"("processes":[],"total_in_daemon":3})"},
      {command("PROC", "LIST", {}, R"({"global":true})"),
       R"j(JSON {"count":3,"directory":".","filtered_by_directory":false,"global":true,)j"
       R"j("processes":[{"command":"sleep","id":"g1","project_path":"@DIR@","runtime":"@DUR@",)j"
       R"j("state":"running","summary":"running"},{"command":"echo","id":"g2","project_path":"@DIR@",)j"
       R"j("runtime":"@DUR@","state":"stopped","summary":"passed"},{"command":"false","id":"g3",)j"
       R"j("project_path":"@DIR@","runtime":"@DUR@","state":"failed","summary":"failed (exit 1)"}],)j"
       R"j("total_in_daemon":3})j"},
      {command("PROC", "LIST", {}, "["),
       R"(ERR invalid_args invalid filter JSON: parse error at line 1,)"
       R"( column 2: syntax error while parsing value - unexpected end of input; expected '[', '{',)"
       R"( or a literal)"},
      {"PROC STOP g1;;", R"(JSON {"process_id":"g1","state":"failed","success":true})"},
      {"PROC STOP g2 force;;", R"(JSON {"process_id":"g2","state":"stopped","success":true})"},
      {"PROC STOP;;", "ERR invalid_args PROC STOP requires process_id"},
      {"PROC STOP ghost;;", "ERR not_found ghost"},
      {"PROC CLEANUP-PORT " + port + ";;", R"(JSON {"killed_pids":null,"success":true})"},
      {"PROC CLEANUP-PORT;;", "ERR invalid_args PROC CLEANUP-PORT requires port number"},
      {"PROC CLEANUP-PORT 70000;;", "ERR invalid_args invalid port number"},
      {"DETECT " + project + ";;",
       R"(JSON {"package_manager":"npm","path":"@DIR@","scripts":["test","lint","build","dev","start",)"
       R"("install","typecheck"],"type":"node"})"},
      {command("DETECT", "", {}, R"({"path":")" + project + R"("})"),
       R"(JSON {"package_manager":"npm","path":"@DIR@","scripts":["test","lint","build","dev","start",)"
       R"("install","typecheck"],"type":"node"})"},
      {command("DETECT", "", {}, "{"),
       R"(ERR invalid_args invalid JSON: parse error at line 1,)"
       R"( column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {"DETECT /nowhere/at/all;;",
       R"(ERR internal stat /nowhere/at/all: no such file or directory)"},
  });
}

TEST_F(RepliesGoldenTest, ProxyVerbs) {
  // Port 0 lets the proxy take any free port, so the reply's port is unknown until the proxy is
  // looked up. The `path` ties the proxy to the project directory, which the filtered LIST rows
  // rely on.
  std::string started =
      call(command("PROXY", "START", {"web", target.URL(), "0"}, R"({"path":")" + project + R"("})"));
  // The real port is compared here, since `ports` was still empty when the reply was normalised.
  // This also proves that the announced address is the one the proxy listens on.
  ASSERT_EQ(started,
            R"(JSON {"id":"web","listen_addr":"127.0.0.1:)" + listenPortOf("web") + R"(","target_url":"@TARGET@"})");
  ports.push_back(listenPortOf("web"));
  auto proxy = *daemon->ProxyManager().Get("web");
  Page page(std::stoi(ports[0]));
  ASSERT_TRUE(page.Connected());
  // The client's handshake can finish before the proxy has registered the page. Repeating the
  // broadcast until it reaches one page closes that gap; otherwise the `sent_count` of 1 in later
  // rows would depend on timing.
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy->BroadcastActivityState(false) == 1; }));
  // Takes the activity message that the successful broadcast has just sent.
  page.Receive();

  const proxy::Time ts = std::chrono::system_clock::now() - 1s;
  auto* log = proxy->Logger();
  // Records are put straight into the log, not produced by traffic. These two give the
  // `available_entries` and `total_entries` of 2, and having different types lets the `custom`
  // filter row return exactly one.
  log->LogHTTP({.ID = "req-1", .Timestamp = ts, .Method = "GET", .URL = "/a", .StatusCode = 200, .Duration = 2ms});
  log->LogCustom({.ID = "metric-1", .Timestamp = ts, .Level = "info", .Message = "hi", .URL = "u"});
  auto* pages = proxy->PageTracker();
  // The HTML response opens `page-1`, and its cookie value `sess-1` becomes the browser session.
  // The script request carries no cookie but is expected as the page's single resource.
  pages->TrackHTTPRequest({.ID = "req-1", .Timestamp = ts, .Method = "GET", .URL = "/dashboard",
                           .RequestHeaders = {{"Cookie", "__korvane_sid=sess-1"}}, .StatusCode = 200,
                           .ResponseHeaders = {{"Content-Type", "text/html"}}});
  pages->TrackHTTPRequest({.ID = "req-2", .Timestamp = ts, .Method = "GET", .URL = "/static/app.js",
                           .StatusCode = 200, .ResponseHeaders = {{"Content-Type", "text/javascript"}}});
  // From here on the records reach the page through `sess-1`, which must equal the cookie value
  // above. `LoadEventEnd` 850 comes back as `load_time_ms`, and the unset column is still written,
  // as `colno` 0.
  pages->TrackError({.ID = "metric-2", .Timestamp = ts, .Message = "boom", .LineNo = 3, .URL = "u"}, "sess-1");
  pages->TrackPerformance({.ID = "metric-3", .Timestamp = ts, .URL = "u", .LoadEventEnd = 850}, "sess-1");
  // The four coordinates differ so that swapped fields would show: 1 and 2 must come back as
  // `client_x` and `client_y`, 3 and 4 as `page_x` and `page_y`. The target's unset classes and
  // attributes must appear as `[]` and `{}`, not null.
  pages->TrackInteraction(
      "sess-1",
      {.ID = "metric-4", .Timestamp = ts, .EventType = "click", .Target = {.Selector = "#b", .Tag = "button"},
       .Position = std::make_shared<const proxy::InteractionPosition>(proxy::InteractionPosition{1, 2, 3, 4}),
       .Key = std::make_shared<const proxy::KeyboardInfo>(proxy::KeyboardInfo{.Key = "a", .Code = "KeyA"}),
       .Value = "v", .URL = "u", .Data = {{"n", 1}}});
  // The removed element has no HTML, which pins that `html` is still written there as an empty
  // string, whereas the mutation's target has no `html` key at all.
  pages->TrackMutation("sess-1", {.ID = "metric-5", .Timestamp = ts, .MutationType = "attributes",
                                  .Target = {.Tag = "ul"}, .Added = {{.Tag = "li", .HTML = "<li>"}},
                                  .Removed = {{.Tag = "p"}},
                                  .Attribute = std::make_shared<const proxy::AttributeChange>(
                                      proxy::AttributeChange{.Name = "class", .OldValue = "a", .NewValue = "b"}),
                                  .URL = "u"});

  // Order matters. LIST without data filters on `.`, so it finds none of the one proxy in the
  // daemon. The ACTIVITY row names `ghost` too, yet `sent_count` stays 1, as only `web` has a
  // page. The CLEAR rows come after the rows that read the records, and the ones following them
  // pin empty lists as `[]`. STOP is held back because EXEC below still needs the proxy.
  check({
      {command("PROXY", "START", {"web", target.URL(), "0"}), "ERR already_exists web"},
      {"PROXY START web;;", "ERR invalid_args PROXY START requires: <id> <target_url> <port>"},
      {"PROXY STATUS web;;",
       R"(JSON {"id":"web","listen_addr":"127.0.0.1:@PORT@","log_stats":{"available_entries":2,)"
       R"("dropped":0,"max_size":1000,"total_entries":2},"running":true,"target_url":"@TARGET@",)"
       R"("total_requests":0,"uptime":"@DUR@"})"},
      {"PROXY STATUS;;", "ERR invalid_args PROXY STATUS requires id"},
      {"PROXY STATUS ghost;;", "ERR not_found ghost"},
      {command("PROXY", "LIST", {}, R"({"directory":")" + project + R"("})"),
       R"(JSON {"count":1,"directory":"@DIR@","filtered_by_directory":true,"global":false,)"
       R"("proxies":[{"id":"web","listen_addr":"127.0.0.1:@PORT@","path":"@DIR@","running":true,)"
       R"("target_url":"@TARGET@","total_requests":0,"uptime":"@DUR@"}],"total_in_daemon":1})"},
      {command("PROXY", "LIST", {}, R"({"global":true})"),
       R"(JSON {"count":1,"directory":".","filtered_by_directory":false,"global":true,)"
       R"("proxies":[{"id":"web","listen_addr":"127.0.0.1:@PORT@","path":"@DIR@","running":true,)"
       R"("target_url":"@TARGET@","total_requests":0,"uptime":"@DUR@"}],"total_in_daemon":1})"},
      {"PROXY LIST;;",
       R"(JSON {"count":0,"directory":".","filtered_by_directory":true,"global":false,"proxies":[],)"
       R"("total_in_daemon":1})"},
      {command("PROXY", "TOAST", {"web"}, R"({"message":"hi"})"), R"(JSON {"sent_count":1,"success":true})"},
      {command("PROXY", "TOAST", {"web"}, R"({"type":"odd","message":"hi"})"), "ERR invalid_args invalid toast type: odd"},
      {"PROXYLOG QUERY web;;",
       R"(JSON {"count":2,"entries":[{"data":{"duration_ms":2,"id":"req-1","method":"GET",)"
       R"("status_code":200,"url":"/a"},"timestamp":"@TS@","type":"http"},{"data":{"id":"metric-1",)"
       R"("level":"info","message":"hi","url":"u"},"timestamp":"@TS@","type":"custom"}]})"},
      {command("PROXYLOG", "QUERY", {"web"}, R"({"types":["custom"]})"),
       R"(JSON {"count":1,"entries":[{"data":{"id":"metric-1","level":"info","message":"hi","url":"u"},)"
       R"("timestamp":"@TS@","type":"custom"}]})"},
      {"PROXYLOG STATS web;;",
       R"(JSON {"available_entries":2,"dropped":0,"max_size":1000,"total_entries":2})"},
      {"PROXYLOG STATS ghost;;", "ERR not_found ghost"},
      {"CURRENTPAGE LIST web;;",
       R"(JSON {"count":1,"sessions":[{"active":true,"browser_session":"sess-1","error_count":1,)"
       R"("has_performance":true,"id":"page-1","interaction_count":1,"last_activity":"@TS@",)"
       R"("load_time_ms":850,"mutation_count":1,"page_title":"","resource_count":1,"start_time":"@TS@",)"
       R"("url":"/dashboard"}]})"},
      {"CURRENTPAGE GET web page-1;;",
       R"(JSON {"active":true,"browser_session":"sess-1","error_count":1,"errors":[{"colno":0,"lineno":3,)"
       R"("message":"boom","source":"","stack":""}],"has_performance":true,"id":"page-1",)"
       R"("interaction_count":1,"interactions":[{"data":{"n":1},"event_type":"click","id":"metric-4",)"
       R"("key":{"alt":false,"code":"KeyA","ctrl":false,"key":"a","meta":false,"shift":false},)"
       R"("position":{"client_x":1,"client_y":2,"page_x":3,"page_y":4},"target":{"attributes":{},)"
       R"("classes":[],"id":"","selector":"#b","tag":"button","text":""},"timestamp":"@TS@","url":"u",)"
       R"("value":"v"}],"last_activity":"@TS@","load_time_ms":850,"mutation_count":1,)"
       R"("mutations":[{"added":[{"html":"<li>","id":"","selector":"","tag":"li"}],)"
       R"("attribute":{"name":"class","new_value":"b","old_value":"a"},"id":"metric-5",)"
       R"("mutation_type":"attributes","removed":[{"html":"","id":"","selector":"","tag":"p"}],)"
       R"("target":{"id":"","selector":"","tag":"ul"},"timestamp":"@TS@","url":"u"}],"page_title":"",)"
       R"("resource_count":1,"resources":["/static/app.js"],"start_time":"@TS@","url":"/dashboard"})"},
      {"CURRENTPAGE GET web page-9;;", "ERR not_found page-9"},
      {"OVERLAY GET;;", R"(JSON {"enabled":false,"socket_path":""})"},
      {"OVERLAY SET /tmp/x.sock;;", R"(JSON {"proxies_updated":1,"socket_path":"/tmp/x.sock"})"},
      {"OVERLAY GET;;", R"(JSON {"enabled":true,"socket_path":"/tmp/x.sock"})"},
      {"OVERLAY CLEAR;;", "OK overlay endpoint cleared"},
      {"OVERLAY SET relative;;",
       R"(ERR invalid_args endpoint must be a Unix socket path (starting with /) or Windows named pipe (starting with \\.\pipe\))"},
      {"OVERLAY ACTIVITY true web ghost;;",
       R"(JSON {"active":true,"proxy_ids":["web","ghost"],"sent_count":1,"success":true})"},
      {"OVERLAY ACTIVITY false;;", R"(JSON {"active":false,"proxy_ids":[],"sent_count":1,"success":true})"},
      {"CURRENTPAGE CLEAR web;;", "OK cleared"},
      {"CURRENTPAGE LIST web;;", R"(JSON {"count":0,"sessions":[]})"},
      {"PROXYLOG CLEAR web;;", "OK cleared"},
      {"PROXYLOG STATS web;;",
       R"(JSON {"available_entries":0,"dropped":0,"max_size":1000,"total_entries":0})"},
      {"PROXYLOG QUERY web;;", R"(JSON {"count":0,"entries":[]})"},
  });

  // EXEC waits for the page's answer.
  ASSERT_TRUE(wire->Send(command("PROXY", "EXEC", {"web"}, "document.title")));
  // The toast and activity rows also sent messages to this page, and they are still queued ahead
  // of the request, so everything that is not `execute` is skipped.
  for (;;) {
    auto execute = page.Receive();
    if (execute["type"] != "execute") continue;
    // The request's `id` must come back as `exec_id`, which links the answer to the waiting
    // command. The duration is in milliseconds: 1500 is reported as `1.5s`. That value comes from
    // the test, so `normalise` leaves it alone. With an empty `error` the reply says `success`
    // true.
    page.Send({{"type", "execution"},
               {"data", {{"exec_id", execute["id"]}, {"result", "42"}, {"error", ""}, {"duration", 1500}}},
               {"url", "http://localhost/"},
               {"session_id", "sess-1"}});
    break;
  }
  // Only `read` is used, because the command was sent before the page answered.
  EXPECT_EQ(normalise(read()),
            R"(JSON {"duration":"1.5s","error":"","execution_id":"@EXEC@","result":"42","success":true})");
  // The second STOP shows that stopping removes the proxy rather than leaving it listed as
  // stopped.
  check({
      {"PROXY STOP web;;", "OK stopped"},
      {"PROXY STOP web;;", "ERR not_found web"},
  });
}

TEST_F(RepliesGoldenTest, ExecTimeout) {
  // Replaces the daemon from `SetUp`, whose limit is 60 seconds. It has to come before the proxy
  // is started, because proxies belong to the daemon that started them.
  startDaemon(300ms);
  std::string started = call(command("PROXY", "START", {"web", target.URL(), "0"}, R"({"path":")" + project + R"("})"));
  // A prefix is enough here; `ProxyVerbs` pins the full text of this reply.
  ASSERT_TRUE(started.starts_with("JSON ")) << started;
  auto proxy = *daemon->ProxyManager().Get("web");
  Page page(std::stoi(listenPortOf("web")));
  ASSERT_TRUE(page.Connected());
  // Ensures a page is attached, so the expected timeout comes from a page that stays silent and
  // not from having no page.
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy->BroadcastActivityState(false) == 1; }));
  // The script is never evaluated, as `Page` is only a socket. The command times out because the
  // test sends no answer, and after 300 ms the daemon has to reply by itself.
  check({{command("PROXY", "EXEC", {"web"}, "new Promise(() => {})"), "ERR timeout execution timed out"}});
}

}  // namespace
}  // namespace zelk::daemon
