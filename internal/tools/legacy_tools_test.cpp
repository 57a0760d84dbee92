// The in-process tools on real managers: the order of run's checks, what a
// foreground run reports, proc output's line rules, the legacy refusals, and
// the reference answers that need no proxy.
#include "internal/tools/legacy_tools.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/net/client.h"
#include "internal/process/manager.h"
#include "internal/proxy/manager.h"
#include "internal/testing/testing.h"

// The tool inputs are built with designated initializers naming only the
// keys a call gives, as an assistant's arguments do.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelk::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class LegacyToolsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)pm->Shutdown(ctx);
    (void)proxies.Shutdown(ctx);
  }

  // A finished process whose whole output is text.
  void finished(const std::string& id, const std::string& text) {
    auto r = tools.Run(Context::Background(), RunInput{.Raw = true, .Command = "printf", .Args = {"%s", text},
                                                       .ID = id, .Mode = "foreground"});
    ASSERT_TRUE(r) << r.error().Message();
  }

  TempDir tmp;
  std::unique_ptr<process::ProcessManager> pm = process::NewProcessManager({});
  proxy::ProxyManager proxies;
  LegacyTools tools{*pm, proxies};
};

// run checks raw before script, detection before the mode, and names the
// scripts a project has.
TEST_F(LegacyToolsTest, RunRefusals) {
  std::ofstream(tmp.file("go.mod")) << "module example.com/x\n\ngo 1.22\n";
  struct Case {
    RunInput in;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.ScriptName = "dev", .Raw = true}, "raw mode requires command"},
      {{.Path = tmp.path()}, "script_name required (or use raw=true with command)"},
      {{.Path = tmp.path(), .ScriptName = "nope"},
       "unknown script \"nope\". Available: test, test-race, build, lint, vet, fmt-check, mod-tidy, run"},
      {{.Path = tmp.file("missing"), .ScriptName = "dev", .Mode = "sideways"}, "failed to detect project: "},
      {{.Raw = true, .Command = "true", .Mode = "sideways"},
       "invalid mode \"sideways\". Use: background, foreground, foreground-raw"},
  };
  for (const auto& c : cases) {
    auto r = tools.Run(Context::Background(), c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
}

// A foreground run that exits 0 reports no exit code and the state
// "stopped"; foreground-raw adds both streams. Runs without an id or script
// name never share an id.
TEST_F(LegacyToolsTest, ForegroundRunsAndIds) {
  auto r = tools.Run(Context::Background(), RunInput{.Raw = true, .Command = "true", .Mode = "foreground"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Command, "true ");
  auto j = ToJson(*r);
  EXPECT_FALSE(j.contains("exit_code")) << j.dump();
  EXPECT_EQ(r->State, "stopped");
  auto raw = tools.Run(Context::Background(), RunInput{.Raw = true, .Command = "sh", .Args = {"-c", "echo o; echo e >&2; exit 3"},
                                                       .Mode = "foreground-raw"});
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->ExitCode, 3);
  EXPECT_EQ(raw->State, "failed");
  EXPECT_EQ(raw->Stdout, "o\n");
  EXPECT_EQ(raw->Stderr, "e\n");

  // An id a caller already chose is not handed out again.
  ASSERT_TRUE(tools.Run(Context::Background(), RunInput{.Raw = true, .Command = "true", .ID = "proc-3"}));
  std::set<std::string> ids = {r->ProcessID, raw->ProcessID, "proc-3"};
  for (int i = 0; i < 5; ++i) {
    auto more = tools.Run(Context::Background(), RunInput{.Raw = true, .Command = "true"});
    ASSERT_TRUE(more) << more.error().Message();
    EXPECT_TRUE(ids.insert(more->ProcessID).second) << more->ProcessID;
  }
}

// proc output: lines split at every line feed (a final one yields an empty
// last line), grep (RE2, optionally inverted), then head, then tail.
TEST_F(LegacyToolsTest, ProcOutputLines) {
  finished("ab", "a\nb\n");
  finished("log", "ok 1\nerror: x\nok 2\nerror: y\n");
  struct Case {
    ProcInput in;
    std::string output;
    int lines;
    bool truncated;
  };
  std::vector<Case> cases = {
      {{.ProcessID = "ab"}, "a\nb\n", 2, false},
      {{.ProcessID = "ab", .Tail = 1}, "", 0, true},
      {{.ProcessID = "ab", .Head = 1}, "a", 1, true},
      {{.ProcessID = "ab", .Grep = "x"}, "", 0, true},
      {{.ProcessID = "log", .Grep = "^error"}, "error: x\nerror: y", 2, true},
      {{.ProcessID = "log", .Tail = 2, .Grep = "^error", .GrepV = true}, "ok 2\n", 1, true},
      {{.ProcessID = "ab", .Stream = "stderr"}, "", 0, false},
  };
  for (auto c : cases) {
    c.in.Action = "output";
    auto r = tools.Proc(Context::Background(), c.in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Output, c.output) << c.in.Grep << c.in.Tail;
    EXPECT_EQ(r->Lines, c.lines) << c.in.Grep << c.in.Tail;
    EXPECT_EQ(r->Truncated, c.truncated) << c.in.Grep << c.in.Tail;
  }
  auto bad = tools.Proc(Context::Background(), ProcInput{.Action = "output", .ProcessID = "ab", .Grep = "(a"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid grep pattern: ")) << bad.error().Message();
  auto stream = tools.Proc(Context::Background(), ProcInput{.Action = "output", .ProcessID = "ab", .Stream = "both"});
  EXPECT_EQ(stream.error().Message(), "stream must be stdout, stderr, or combined");
}

// The refusals of this mode name the valid actions.
TEST_F(LegacyToolsTest, Refusals) {
  const Context bg = Context::Background();
  auto text = [](const auto& r) { return r ? std::string("(succeeded)") : r.error().Message(); };
  EXPECT_EQ(text(tools.Proc(bg, ProcInput{.Action = ""})),
            "unknown action \"\". Use: status, output, stop, list, cleanup_port");
  EXPECT_EQ(text(tools.Proc(bg, ProcInput{.Action = "status"})), "process_id required for status");
  EXPECT_EQ(text(tools.Proc(bg, ProcInput{.Action = "stop", .ProcessID = "x"})), "process not found: x");
  EXPECT_EQ(text(tools.Proc(bg, ProcInput{.Action = "cleanup_port", .Port = 70000})),
            "valid port number required (1-65535)");
  EXPECT_EQ(text(tools.Proxy(bg, ProxyInput{.Action = "toast", .ID = "web"})),
            "unknown action \"toast\". Use: start, stop, status, list, exec");
  EXPECT_EQ(text(tools.Proxy(bg, ProxyInput{.Action = "start", .ID = "web"})), "target_url required for start");
  EXPECT_EQ(text(tools.Proxy(bg, ProxyInput{.Action = "exec", .ID = "web"})), "code required for exec");
  EXPECT_EQ(text(tools.Proxy(bg, ProxyInput{.Action = "exec", .ID = "web", .Code = "1"})), "proxy not found: web");
  EXPECT_EQ(text(tools.ProxyLog(bg, ProxyLogInput{.ProxyID = "web"})), "proxy not found: web");
  EXPECT_EQ(text(tools.CurrentPage(bg, CurrentPageInput{})), "proxy_id required");
  auto help = tools.Proxy(bg, ProxyInput{.Action = "exec", .Help = true});
  ASSERT_TRUE(help) << help.error().Message();
  EXPECT_TRUE(help->Success);
}

// proxylog's since takes a duration or a time, and says what did not parse.
TEST_F(LegacyToolsTest, ProxyLogSince) {
  auto started = tools.Proxy(Context::Background(),
                             ProxyInput{.Action = "start", .ID = "web", .TargetURL = "http://127.0.0.1:9", .Port = 0});
  ASSERT_TRUE(started) << started.error().Message();
  auto ok = tools.ProxyLog(Context::Background(), ProxyLogInput{.ProxyID = "web", .Since = "5m"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Count, 0);
  auto bad = tools.ProxyLog(Context::Background(), ProxyLogInput{.ProxyID = "web", .Since = "yesterday"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid since: parsing time \"yesterday\"")) << bad.error().Message();
  auto wrong = tools.ProxyLog(Context::Background(), ProxyLogInput{.ProxyID = "web", .Action = "tail"});
  EXPECT_EQ(wrong.error().Message(), "unknown action \"tail\". Use: query, clear, stats");
}

// A sketch's image is kept on disk only: proxylog answers name its file and
// carry none of its bytes, for a sketch sent on its own and one attached in
// the panel alike.
TEST_F(LegacyToolsTest, ProxyLogCarriesNoImageBytes) {
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto started = tools.Proxy(Context::Background(),
                             ProxyInput{.Action = "start", .ID = "web", .TargetURL = "http://127.0.0.1:9", .Port = 0});
  ASSERT_TRUE(started) << started.error().Message();
  std::string port = started->ListenAddr.substr(started->ListenAddr.rfind(':') + 1);
  auto page = net::WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + port + "/__korvane_metrics", {});
  ASSERT_TRUE(page) << page.error().Message();
  const std::string image = "data:image/png;base64," + std::string(4000, 'A');
  using J = nlohmann::json;
  auto frame = [](const char* type, J data) {
    return J{{"type", type}, {"data", std::move(data)}, {"url", "http://localhost/"}, {"session_id", "s"}}.dump();
  };
  ASSERT_TRUE(page->WriteText(frame("sketch", {{"image", image}, {"element_count", 2}, {"description", "d"}})));
  ASSERT_TRUE(page->WriteText(frame("sketch_capture", {{"id", "ctx_1"}, {"data", {{"elementCount", 3}, {"image", image}}}})));
  J answer;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto out = tools.ProxyLog(Context::Background(), ProxyLogInput{.ProxyID = "web"});
    if (!out || out->Count < 2) return false;
    answer = J::parse(ToJson(*out).dump());
    return true;
  }));
  page->Close();
  ::unsetenv("TMPDIR");
  std::string text = answer.dump();
  EXPECT_EQ(text.find("AAAA"), std::string::npos) << text.substr(0, 500);
  EXPECT_EQ(text.find("base64"), std::string::npos);
  ASSERT_EQ(answer["entries"].size(), 2u);
  for (const auto& e : answer["entries"]) {
    const J& r = e["data"];
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["file_path"].get<std::string>().starts_with(tmp.path() + "/web-sketch-"));
    EXPECT_EQ(r.value("image_data", ""), "");
  }
}

}  // namespace
}  // namespace zelk::tools
