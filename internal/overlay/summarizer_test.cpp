// The summarizer against the real daemon (ZELK_BIN) and the fake LLM
// service: what it gathers, the context it sends and where.
#include "internal/overlay/summarizer.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/daemon/autostart.h"
#include "internal/overlay/daemon_helpers.h"
#include "internal/net/fake_services.h"
#include "internal/testing/testing.h"

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;
// The fake service is started with this key and the test exports the same value as OPENAI_API_KEY,
// so the two sides agree.
constexpr const char* kKey = "overlay-key-5b1e";

TEST(Summarizer, ContextTextAndErrorPatterns) {
  EXPECT_EQ(BuildContext({}, {}),
            "=== SYSTEM STATUS ===\n\n== PROCESSES ==\nNo running processes.\n\n== PROXIES ==\nNo running proxies.\n");
  // The second process has no output, which shows that the output heading is dropped with it. The
  // true flag of the first leaves no trace in the expected text.
  std::string ctx = BuildContext({{"web", "npm run dev", "running", true, "ready"}, {"idle", "x", "stopped", false, ""}},
                                 {{"dev", "http://localhost:3000", "127.0.0.1:4000", 3, 1}});
  EXPECT_EQ(ctx,
            "=== SYSTEM STATUS ===\n\n== PROCESSES ==\n\n--- Process: web ---\nCommand: npm run dev\nState: running\n"
            "Output (last 50 lines):\nready\n\n--- Process: idle ---\nCommand: x\nState: stopped\n\n== PROXIES ==\n\n"
            "--- Proxy: dev ---\nTarget: http://localhost:3000\nListen: 127.0.0.1:4000\nError Count: 3\n"
            "Active Pages: 1\n");
  // Matches "refused" only because the text is lowered first.
  EXPECT_TRUE(ContainsErrorPatterns("ok\ndial tcp: Connection Refused\n"));
  EXPECT_FALSE(ContainsErrorPatterns("compiled successfully"));
  // Sizes are in bytes, not characters: the check mark and each bullet take three bytes in UTF-8.
  // The numbers catch an accidental change to a prompt.
  EXPECT_EQ(kSummaryPromptCLI.size(), 721u);
  EXPECT_EQ(kSummaryPromptAPI.size(), 49u);
  EXPECT_EQ(kSummarySystemPrompt.size(), 768u);
}

// Nothing is sent anywhere unless the setting names the tool or service.
TEST(Summarizer, RuntimeTexts) {
  EXPECT_EQ(ParseRuntime("850ms"), 850ms);
  EXPECT_EQ(ParseRuntime("2.5s"), 2500ms);
  // The fraction applies to the unit: 1.5 minutes are 90 seconds.
  EXPECT_EQ(ParseRuntime("1.5m"), 90s);
  EXPECT_EQ(ParseRuntime("1.0h"), 3600s);
  // Empty and unreadable texts give zero instead of an error.
  EXPECT_EQ(ParseRuntime(""), 0ms);
  EXPECT_EQ(ParseRuntime("soon"), 0ms);
}

TEST(Summarizer, Setting) {
  auto none = SummarizerFromSetting("");
  ASSERT_TRUE(none);
  // The call succeeded but holds no config, which is how an empty setting differs from a bad one.
  EXPECT_FALSE(none->has_value());
  auto claude = SummarizerFromSetting("claude");
  ASSERT_TRUE(claude && claude->has_value());
  EXPECT_EQ((*claude)->Agent, "claude");
  EXPECT_FALSE((*claude)->UseAPI);
  auto api = SummarizerFromSetting("api:anthropic:claude-x");
  ASSERT_TRUE(api && api->has_value());
  EXPECT_TRUE((*api)->UseAPI);
  EXPECT_EQ((*api)->LLMProvider, "anthropic");
  EXPECT_EQ((*api)->Model, "claude-x");
  auto bad = SummarizerFromSetting("gemini");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ZELK_SUMMARY_AI: \"gemini\" is neither claude nor api:PROVIDER[:MODEL]");
  auto unknown = SummarizerFromSetting("api:nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "ZELK_SUMMARY_AI: unknown provider \"nowhere\"");
}

// Runs the whole path: a daemon on a scratch socket, processes with known output, then a summary
// whose request is read back from the fake service and compared with a context rebuilt from the
// result.
TEST(Summarizer, APIModeWithTheRealDaemonAndTheFakeService) {
  net::testing::ScratchDir dir;
  ASSERT_TRUE(net::testing::MakeCertificates(dir.path()));
  auto fake = net::testing::FakeServices::Start(dir.path(), "server", {std::string("FAKE_KEY=") + kKey});
  ASSERT_TRUE(fake) << fake.error().Message();

  daemon::AutoStartConfig dc = daemon::DefaultAutoStartConfig();
  // A socket inside the scratch directory keeps this daemon apart from one already running on the
  // machine.
  dc.SocketPath = dir.file("d.sock");
  dc.DaemonPath = std::getenv("ZELK_BIN") != nullptr ? std::getenv("ZELK_BIN") : "zelk";
  dc.StartTimeout = 20s;
  dc.MaxRetries = 200;
  auto client = daemon::EnsureDaemonRunning(dc);
  ASSERT_TRUE(client) << client.error().Message();
  // Stops the daemon even when a later ASSERT returns early. Being declared after dir, it runs
  // before the scratch directory goes away.
  struct StopDaemon {
    std::string path;
    ~StopDaemon() { (void)daemon::StopDaemon(path); }
  } stop{dc.SocketPath};
  protocol::RunConfig run;
  run.ID = "api";
  run.Path = dir.path();
  run.Mode = "background";
  run.Raw = true;
  // The shell prints one line containing an error pattern, then exec replaces it with sleep, so
  // the process stays up while the test works.
  run.Command = "sh";
  // Process output is raw bytes: a Latin-1 "\xe9" is not UTF-8.
  run.Args = {"-c", "printf 'caf\\351: dial tcp 127.0.0.1:5432: Connection Refused\\n'; exec sleep 30"};
  ASSERT_TRUE((*client)->Run(run));
  protocol::OutputFilter all;
  // The process writes on its own time, so the test polls until the line has reached the daemon
  // before anything depends on it.
  ASSERT_TRUE(zelk::testing::WaitUntil([&] {
    auto out = (*client)->ProcOutput("api", all);
    return out && out->find("Refused") != std::string::npos;
  }));

  // Two bash commands: one time part, counted 1 and 2; both run in the
  // daemon, whose output the viewer's fetcher reads back.
  DaemonBashRunner bash(dc.SocketPath);
  auto first = bash.RunBashCommand("echo first-cmd");
  auto second = bash.RunBashCommand("echo second-cmd");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->rfind("bash-", 0), 0u) << *first;
  EXPECT_EQ(first->substr(first->size() - 2), "-1");
  EXPECT_EQ(second->substr(second->size() - 2), "-2");
  DaemonOutputFetcher fetcher(dc.SocketPath);
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto out = fetcher.GetProcessOutput(*second, 100);
    return out && out->find("second-cmd") != std::string::npos;
  }));
  // An unknown ID must be an error, not an empty output.
  auto missing = fetcher.GetProcessOutput("no-such-process", 100);
  EXPECT_FALSE(missing);
  (void)(*client)->ProcStop(*first, true);
  (void)(*client)->ProcStop(*second, true);

  ::setenv("OPENAI_API_KEY", kKey, 1);
  ::setenv("ZELK_OPENAI_HOST", (*fake)->Origin().c_str(), 1);
  // No model is named, which is why the progress line below says "default".
  auto sc = SummarizerFromSetting("api:openai");
  ASSERT_TRUE(sc && sc->has_value());
  (*sc)->SocketPath = dc.SocketPath;
  Summarizer s(**sc);
  ASSERT_TRUE(s.IsAvailable());
  std::vector<std::string> progress;
  auto r = s.Summarize(Context::Background(), [&](std::string line) { progress.push_back(line); });
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("ZELK_OPENAI_HOST");
  (void)(*client)->ProcStop("api", true);
  // Checked only after the variables are unset and the process is stopped, so a failed summary
  // does not leave them behind.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary, "answer from openai");
  // The "api" process and the two bash commands: stopped processes are still listed.
  ASSERT_EQ(r->ProcessData.size(), 3u);
  int withErrors = 0;
  for (const auto& p : r->ProcessData) withErrors += p.HasErrors ? 1 : 0;
  // Only the "Connection Refused" line matches a pattern; the two echo outputs do not. With no
  // proxy errors to add, the total is 1 as well.
  EXPECT_EQ(withErrors, 1);
  EXPECT_EQ(r->ErrorCount, 1);

  auto requests = (*fake)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Parsed twice: the recorded request is JSON, and its body field is a string that holds JSON
  // again.
  auto req = nlohmann::json::parse(requests.back());
  auto body = nlohmann::json::parse(req["body"].get<std::string>());
  // BuildContext depends only on its arguments, so the returned data yields the same text that was
  // summarized.
  std::string context = BuildContext(r->ProcessData, r->ProxyData);
  ASSERT_EQ(progress.size(), 1u);
  // The size is that of the raw context. The sent text is two bytes longer, because the single
  // byte 0xe9 becomes a three-byte replacement character.
  EXPECT_EQ(progress[0], "[zelk] Calling openai API (default) with " + std::to_string(context.size()) +
                             " bytes of context...");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSummarySystemPrompt));
  // The byte that is not UTF-8 went out as a replacement character.
  std::string sent = context;
  // Octal 351 in the printf is 0xe9. The colon is only part of the search; the four bytes before
  // it are replaced.
  size_t latin1 = sent.find("caf\xe9:");
  ASSERT_NE(latin1, std::string::npos) << context;
  sent.replace(latin1, 4, "caf\ufffd");
  // The context comes first, inside its tags, and the short prompt follows after a blank line.
  EXPECT_EQ(body["messages"][1]["content"],
            "<context>\n" + sent + "\n</context>\n\n" + std::string(kSummaryPromptAPI));
  EXPECT_NE(context.find("Connection Refused"), std::string::npos) << context;
}

}  // namespace
}  // namespace zelk::overlay
