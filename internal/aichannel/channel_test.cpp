// Configs are written with designated initializers, naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/aichannel/aichannel.h"
#include "internal/net/fake_services.h"

namespace zelk::aichannel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A bin directory of fake tools (links to testdata/fake_tool.sh under the
// tools' names) that replaces PATH for the test, and the directory the
// fakes record into.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.file("bin");
    rec_ = dir_.file("rec");
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    script_ = fs::read_symlink("/proc/self/exe").parent_path() / "testdata" / "fake_tool.sh";
    ASSERT_TRUE(fs::exists(script_)) << script_;
    path_.emplace("PATH", bin_);
    dirEnv_.emplace("FAKE_DIR", rec_);
    // Our own standard input is a pipe here, so a tool that inherited it
    // instead of getting /dev/null would show.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    savedStdin_ = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    stdinWriter_ = p[1];
  }
  void TearDown() override {
    ::dup2(savedStdin_, 0);
    ::close(savedStdin_);
    ::close(stdinWriter_);
  }
  void install(const std::string& name) { fs::create_symlink(script_, bin_ + "/" + name); }
  std::string rec(const std::string& name, const std::string& what) { return readFile(rec_ + "/" + name + "." + what); }

  net::testing::ScratchDir dir_;
  std::string bin_, rec_;
  fs::path script_;
  std::optional<ScopedEnv> path_, dirEnv_;
  int savedStdin_ = -1, stdinWriter_ = -1;
};

TEST_F(FakeTools, DetectionOrder) {
  EXPECT_TRUE(DetectAvailableAgents().empty());
  install("claude");
  EXPECT_EQ(DetectAvailableAgents(), std::vector<AgentType>{"claude"});
  install("gemini");
  install("aider");
  EXPECT_EQ(DetectAvailableAgents(), (std::vector<AgentType>{"claude", "gemini", "aider"}));
}

// Agent x mode x output form: the arguments the tool got, where its input
// came from, and the parsed answer.
TEST_F(FakeTools, AgentsModesAndForms) {
  struct Case {
    std::string name;
    Config config;
    std::vector<std::string> args;  // after the tool's name
    bool tty;                       // the tool's output was a terminal
    bool gotContext;                // the context reached its standard input
    std::string result, session;
  };
  const std::string P = "summarise";
  const std::string ctx = "ctx-line\n";
  std::vector<Case> cases = {
      {"claude, terminal, text", {.Agent = "claude"}, {"-p", P}, true, true, "text answer (9 bytes in)", ""},
      {"claude, terminal, json", {.Agent = "claude", .OutputFormat = "json"}, {"-p", P, "--output-format", "json"}, true, true, "json answer", "js"},
      {"claude, terminal, stream-json", {.Agent = "claude", .OutputFormat = "stream-json"}, {"-p", P, "--output-format", "stream-json"}, true, true, "stream answer", "ss"},
      {"gemini, pipe, json", {.Agent = "gemini", .OutputFormat = "json"}, {"-e", P, "-q", "--output-format", "json"}, false, true, "json answer", "js"},
      {"copilot, json asked, parsed as text", {.Agent = "copilot", .OutputFormat = "json"}, {"-p", P, "-s"}, false, true, "text answer (9 bytes in)", ""},
      {"aider, context not passed", {.Agent = "aider"}, {"--message", P}, false, false, "text answer (0 bytes in)", ""},
      {"opencode, prompt alone", {.Agent = "opencode"}, {P}, false, false, "text answer (0 bytes in)", ""},
      {"custom stream-json", {.Agent = "custom", .Command = "mytool", .OutputFormat = "stream-json", .OutputFormatFlag = "--format"},
       {P, "--format", "stream-json"}, false, false, "stream answer", "ss"},
      {"custom on a terminal with input", {.Agent = "custom", .Command = "mytool", .UseStdin = true, .UsePTY = true}, {P}, true, true, "text answer (9 bytes in)", ""},
  };
  install("claude");
  install("gemini");
  install("copilot");
  install("aider");
  install("opencode");
  install("mytool");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = NewWithConfig(c.config);
    auto r = ch.SendAndParse(Context::Background(), P, ctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Result, c.result);
    EXPECT_EQ(r->SessionID, c.session);
    const std::string tool = ch.GetConfig().Command;
    EXPECT_EQ(lines(rec(tool, "args")), c.args);
    EXPECT_EQ(rec(tool, "stdout-kind"), c.tty ? "tty\n" : "pipe\n");
    if (c.gotContext) {
      EXPECT_EQ(rec(tool, "stdin"), ctx);
    } else {
      EXPECT_EQ(rec(tool, "stdin-target"), "/dev/null\n");  // never the user's terminal
    }
  }
}

// In terminal mode the context goes through a pipe that ends: a tool that
// reads its input to the end gets all of it, long lines and control bytes
// included, and none of it is echoed into the answer.
TEST_F(FakeTools, TerminalModeInputIsExactAndNotEchoed) {
  install("claude");
  std::string ctx = std::string(10000, 'x') + "\x03\x04\x1a" + "\nsecond line\n";
  Channel ch = NewWithConfig({.Agent = "claude", .Timeout = 60s});
  auto r = ch.Send(Context::Background(), "P", ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "text answer (" + std::to_string(ctx.size()) + " bytes in)");
  EXPECT_EQ(rec("claude", "stdin"), ctx);
}

// Pipe mode reads and writes at once: a tool that echoes a large input
// while reading it does not deadlock.
TEST_F(FakeTools, PipeModeLargeEcho) {
  install("copilot");
  ScopedEnv mode("FAKE_MODE", "echo");
  std::string ctx;
  for (int i = 0; ctx.size() < (4 << 20); ++i) ctx += "line " + std::to_string(i) + "\n";
  Channel ch = NewWithConfig({.Agent = "copilot", .Timeout = 60s});
  auto r = ch.Send(Context::Background(), "P", ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r + "\n", ctx);
}

// Output beyond the cap is dropped, not accumulated.
TEST_F(FakeTools, OutputIsCapped) {
  install("copilot");
  ScopedEnv mode("FAKE_MODE", "big");
  Channel ch = NewWithConfig({.Agent = "copilot", .Timeout = 60s});
  auto r = ch.Send(Context::Background(), "P", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), kMaxCapturedOutput);
}

// Env overrides replace inherited variables of the same name.
TEST_F(FakeTools, EnvOverrideWins) {
  install("copilot");
  install("claude");
  ScopedEnv outer("ZELK_TEST_VAR", "outer");
  for (std::string agent : {"copilot", "claude"}) {
    SCOPED_TRACE(agent);
    Channel ch = NewWithConfig({.Agent = agent, .Env = {{"ZELK_TEST_VAR", "inner"}}});
    ASSERT_TRUE(ch.Send(Context::Background(), "P", ""));
    EXPECT_EQ(rec(agent, "var"), "inner");
  }
}

// A timeout ends the tool's whole group (its helper too) with ErrTimeout,
// in both modes.
TEST_F(FakeTools, TimeoutKillsTheGroup) {
  install("copilot");
  install("claude");
  ScopedEnv mode("FAKE_MODE", "hang");
  for (std::string agent : {"copilot", "claude"}) {
    SCOPED_TRACE(agent);
    fs::remove(rec_ + "/" + agent + ".grandchild");
    Channel ch = NewWithConfig({.Agent = agent, .Timeout = 500ms});
    auto r = ch.Send(Context::Background(), "P", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "request timed out");
    std::string pidText = rec(agent, "grandchild");
    ASSERT_FALSE(pidText.empty());
    pid_t helper = std::stoi(pidText);
    auto gone = [helper] {
      std::string stat = readFile("/proc/" + std::to_string(helper) + "/stat");
      size_t close = stat.rfind(')');
      return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    };
    for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone()) << "helper " << helper << " still runs";
  }
}

// The failures of the command-line mode and their texts; a key in the
// tool's error output does not reach the error text.
TEST_F(FakeTools, Failures) {
  install("copilot");
  install("claude");
  ScopedEnv key("OPENAI_API_KEY", "sk-dummy-secret-0123456789");
  Channel unconfigured;
  auto r = unconfigured.Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotConfigured));

  r = NewWithConfig({.Agent = "custom", .Command = "nosuch"}).Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotAvailable));
  EXPECT_EQ(r.error().Message(), "AI agent not available: nosuch not found in PATH");

  ScopedEnv mode("FAKE_MODE", "fail");
  r = NewWithConfig({.Agent = "copilot"}).Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "command failed: exit status 3: boom from copilot: [redacted]");
  r = NewWithConfig({.Agent = "claude"}).Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "command failed: exit status 3");

  // Cancelling the caller's context is not a timeout.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ScopedEnv hang("FAKE_MODE", "hang");
  r = NewWithConfig({.Agent = "copilot"}).Send(ctx, "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
}

TEST(Config, DefaultsAndArguments) {
  Config c{.Agent = "claude", .OutputFormat = "json"};
  applyDefaults(c);
  EXPECT_EQ(c.Timeout, std::chrono::nanoseconds(120s));
  EXPECT_TRUE(c.UsePTY && c.UseStdin && c.SupportsJSON);
  Channel ch = NewWithConfig(c);
  EXPECT_EQ(ch.buildArgs("P"), (std::vector<std::string>{"-p", "P", "--output-format", "json"}));
  EXPECT_EQ(ch.buildArgs(""), (std::vector<std::string>{"--output-format", "json"}));
  // Set fields stay; forced ones are forced.
  Config g{.Agent = "gemini", .Args = {"--yolo"}, .NonInteractiveFlag = "--prompt", .OutputFormatFlag = "-o", .SupportsJSON = false};
  applyDefaults(g);
  EXPECT_EQ(g.NonInteractiveFlag, "--prompt");
  EXPECT_EQ(g.OutputFormatFlag, "--output-format");
  EXPECT_TRUE(g.SupportsJSON);
  EXPECT_EQ(NewWithConfig(g).buildArgs("P"), (std::vector<std::string>{"--yolo", "--prompt", "P", "-q"}));
  Config other{.Agent = "unknown", .Command = "x"};
  applyDefaults(other);
  EXPECT_EQ(other.NonInteractiveFlag, "");
  EXPECT_FALSE(other.UseStdin);
}

// The JSON form of a Config never holds its key.
TEST(Config, JSONLeavesTheKeyOut) {
  Config c{.Agent = "claude", .UseAPI = true, .Provider = "openai", .APIKey = "sk-secret-value", .Model = "m"};
  std::string json = EncodeJSON(c);
  EXPECT_EQ(json.find("sk-secret-value"), std::string::npos) << json;
  EXPECT_EQ(json.find("api_key"), std::string::npos) << json;
}

}  // namespace
}  // namespace zelk::aichannel
