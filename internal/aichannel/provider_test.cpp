// Configs are written with designated initializers, naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/aichannel/aichannel.h"
#include "internal/base/log.h"
#include "internal/net/client.h"
#include "internal/net/fake_services.h"

namespace zelk::aichannel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "dummy-key-7f3a9c21e5";

// Every key variable of the registry is cleared for the suite, so that the
// machine's own keys play no part.
void clearKeys() {
  for (const auto& [name, info] : providerRegistry()) {
    for (const auto& k : info.EnvKeys) ::unsetenv(k.c_str());
    ::unsetenv(info.HostEnv.c_str());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake services over TLS (one trusted, one with an untrusted
// certificate), every provider's host pointed at the trusted one, and the
// log captured to a file to look for the key in.
class Providers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::ScratchDir();
    auto certs = net::testing::MakeCertificates(dir_->path());
    ASSERT_TRUE(certs) << certs.error().Message();
    auto good = net::testing::FakeServices::Start(dir_->path(), "server", {std::string("FAKE_KEY=") + kKey});
    ASSERT_TRUE(good) << good.error().Message();
    good_ = good->release();
    auto rogue = net::testing::FakeServices::Start(dir_->path(), "rogue", {std::string("FAKE_KEY=") + kKey});
    ASSERT_TRUE(rogue) << rogue.error().Message();
    rogue_ = rogue->release();
    logPath_ = dir_->file("log.txt");
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    oldLog_ = SetLogFd(fd);
  }
  static void TearDownTestSuite() {
    ::close(SetLogFd(oldLog_));
    delete good_;
    delete rogue_;
    delete dir_;
  }
  void SetUp() override {
    if (good_ == nullptr || rogue_ == nullptr) GTEST_FAIL() << "fake services not running";
    clearKeys();
    for (const auto& [name, info] : providerRegistry()) ::setenv(info.HostEnv.c_str(), good_->Origin().c_str(), 1);
  }
  void TearDown() override { clearKeys(); }

  static json lastRequest() {
    auto all = good_->Requests();
    if (all.empty()) return json();
    return json::parse(all.back());
  }

  static inline net::testing::ScratchDir* dir_ = nullptr;
  static inline net::testing::FakeServices* good_ = nullptr;
  static inline net::testing::FakeServices* rogue_ = nullptr;
  static inline std::string logPath_;
  static inline int oldLog_ = 2;
};

// Each dialect: the path, the auth header, the body (model, messages,
// max_tokens, system) and the answer read back.
TEST_F(Providers, Dialects) {
  const std::string human = "<context>\nC\n</context>\n\nP";
  struct Case {
    std::string provider, keyVar, path, authHeader, authValue, answer;
  };
  std::vector<Case> cases = {
      {"openai", "OPENAI_API_KEY", "/v1/chat/completions", "authorization", std::string("Bearer ") + kKey, "answer from openai"},
      {"openrouter", "OPEN_ROUTER_KEY", "/api/v1/chat/completions", "authorization", std::string("Bearer ") + kKey, "answer from openai"},
      {"glm", "GLM_API_KEY", "/api/paas/v4/chat/completions", "authorization", std::string("Bearer ") + kKey, "answer from openai"},
      {"mistral", "MISTRAL_KEY", "/v1/chat/completions", "authorization", std::string("Bearer ") + kKey, "answer from openai"},
      {"anthropic", "ANTHROPIC_API_KEY", "/v1/messages", "x-api-key", kKey, "answer from anthropic"},
      {"google", "GOOGLE_API_KEY", "/v1beta/models/fake-ok:generateContent", "x-goog-api-key", kKey, "answer from gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ::setenv(c.keyVar.c_str(), kKey, 1);
    Channel ch = NewWithConfig({.UseAPI = true, .Provider = c.provider, .Model = "fake-ok", .SystemPrompt = "be brief"});
    ASSERT_TRUE(ch.IsAvailable());
    auto r = ch.Send(Context::Background(), "P", "C");
    ::unsetenv(c.keyVar.c_str());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.answer);

    json req = lastRequest();
    EXPECT_EQ(req["path"], c.path);
    EXPECT_EQ(req["headers"][c.authHeader], c.authValue);
    json body = json::parse(req["body"].get<std::string>());
    if (c.provider == "google") {
      EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "be brief");
      EXPECT_EQ(body["contents"][0]["role"], "user");
      EXPECT_EQ(body["contents"][0]["parts"][0]["text"], human);
    } else if (c.provider == "anthropic") {
      EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
      EXPECT_EQ(body["model"], "fake-ok");
      EXPECT_EQ(body["max_tokens"], kDefaultAnthropicMaxTokens);
      EXPECT_EQ(body["system"], "be brief");
      json want = json::array();
      want.push_back({{"role", "user"}, {"content", human}});
      EXPECT_EQ(body["messages"], want);
    } else {
      EXPECT_EQ(body["model"], "fake-ok");
      EXPECT_FALSE(body.contains("max_tokens"));
      json want = json::array();
      want.push_back({{"role", "system"}, {"content", "be brief"}});
      want.push_back({{"role", "user"}, {"content", human}});
      EXPECT_EQ(body["messages"], want);
    }
  }
}

// What the services answer besides success, and the untrusted certificate.
TEST_F(Providers, Failures) {
  struct Case {
    std::string name, provider, keyVar, model;
    bool rogue;
    const ErrorId* want;
    const ErrorId* also;
    std::string text;
  };
  std::vector<Case> cases = {
      {"openai error", "openai", "OPENAI_KEY", "fake-error", false, &ErrProviderError, nullptr,
       "provider error: openai answered 400: model fake-error is overloaded"},
      {"anthropic error", "anthropic", "CLAUDE_KEY", "fake-error", false, &ErrProviderError, nullptr,
       "provider error: anthropic answered 400: model fake-error is overloaded"},
      {"gemini error", "google", "GOOGLE_KEY", "fake-error", false, &ErrProviderError, nullptr,
       "provider error: google answered 400: model fake-error is overloaded"},
      {"no choices", "deepseek", "DEEPSEEK_API_KEY", "fake-empty", false, &ErrProviderError, nullptr,
       "provider error: no response choices"},
      {"no candidates", "google", "GOOGLE_KEY", "fake-empty", false, &ErrProviderError, nullptr,
       "provider error: no response choices"},
      {"slow", "anthropic", "CLAUDE_KEY", "fake-slow", false, &ErrTimeout, nullptr, "request timed out"},
      {"huge", "together", "TOGETHER_KEY", "fake-huge", false, &ErrProviderError, &net::ErrResponseTooLarge, ""},
      {"untrusted certificate", "openai", "OPENAI_KEY", "fake-ok", true, &ErrProviderError, &net::ErrTLS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.keyVar.c_str(), kKey, 1);
    const auto* info = lookupProvider(c.provider);
    ASSERT_NE(info, nullptr);
    if (c.rogue) ::setenv(info->HostEnv.c_str(), rogue_->Origin().c_str(), 1);
    // Only the slow case waits for its timeout; the others get time to
    // finish on a loaded machine.
    auto timeout = c.model == "fake-slow" ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(60s);
    Channel ch = NewWithConfig({.Timeout = timeout, .UseAPI = true, .Provider = c.provider, .Model = c.model});
    auto r = ch.SendAndParse(Context::Background(), "P", "");
    ::unsetenv(c.keyVar.c_str());
    ::setenv(info->HostEnv.c_str(), good_->Origin().c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
    if (c.also != nullptr) {
      EXPECT_TRUE(Is(r.error(), *c.also)) << r.error().Message();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

// Success answers of odd shapes are errors, in every dialect, never an
// exception; answers that only lack optional parts still read.
TEST_F(Providers, OddlyShapedAnswers) {
  auto rawModel = [](std::string_view body) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out = "fake-raw-";
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : body) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 63];
      }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
  };
  struct Case {
    std::string provider, keyVar, body;
    std::optional<std::string> answer;  // nullopt: "no response choices"
  };
  const std::vector<Case> cases = {
      {"openai", "OPENAI_KEY", R"({"choices":[1]})", std::nullopt},
      {"openai", "OPENAI_KEY", R"({"choices":["x"]})", std::nullopt},
      {"openai", "OPENAI_KEY", R"({"choices":[{"message":"hi"}]})", std::nullopt},
      {"openai", "OPENAI_KEY", R"({"choices":[{"message":{"content":[1,2]}}]})", std::nullopt},
      {"openai", "OPENAI_KEY", R"({"choices":{"0":{}}})", std::nullopt},
      {"openai", "OPENAI_KEY", R"({"choices":[{"message":{"content":null}}]})", ""},
      {"anthropic", "CLAUDE_KEY", R"({"content":[1,"a",null,{"type":1},{"type":"text","text":"ok"}]})", "ok"},
      {"anthropic", "CLAUDE_KEY", R"({"content":"text"})", std::nullopt},
      {"google", "GOOGLE_KEY", R"({"candidates":["x"]})", std::nullopt},
      {"google", "GOOGLE_KEY", R"({"candidates":[{"content":"x"}]})", std::nullopt},
      {"google", "GOOGLE_KEY", R"({"candidates":[{"content":{"parts":[1,{"text":2},{"text":"ok"}]}}]})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.body);
    ::setenv(c.keyVar.c_str(), kKey, 1);
    Channel ch = NewWithConfig({.Timeout = 60s, .UseAPI = true, .Provider = c.provider, .Model = rawModel(c.body)});
    auto r = ch.Send(Context::Background(), "P", "");
    ::unsetenv(c.keyVar.c_str());
    if (c.answer) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "provider error: no response choices");
    }
  }
}

// Process output is raw bytes: invalid UTF-8 in the context goes out with
// replacement characters instead of failing the request.
TEST_F(Providers, InvalidUTF8InTheContext) {
  ::setenv("OPENAI_KEY", kKey, 1);
  Channel ch = NewWithConfig({.Timeout = 60s, .UseAPI = true, .Provider = "openai", .Model = "fake-ok"});
  auto r = ch.Send(Context::Background(), "P", "caf\xe9 \xe2\x82");
  ::unsetenv("OPENAI_KEY");
  ASSERT_TRUE(r) << r.error().Message();
  json body = json::parse(lastRequest()["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], "<context>\ncaf\ufffd \ufffd\n</context>\n\nP");
}

// Provider creation, the key look-up order and the default provider.
TEST_F(Providers, CreationAndKeys) {
  auto p = NewLangChainProvider("nosuch", "", "", 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "unknown provider: nosuch");
  p = NewLangChainProvider("openai", "", "", 0);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNoAPIKey));
  EXPECT_EQ(p.error().Message(), "API key not configured: no API key found for openai (tried: [OPENAI_KEY OPENAI_API_KEY])");

  Channel none = NewWithConfig({.UseAPI = true});
  EXPECT_FALSE(none.IsAvailable());
  auto r = none.Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotAvailable));
  EXPECT_EQ(r.error().Message(), "AI agent not available: provider not configured");

  EXPECT_EQ(GetDefaultProvider(), "");
  ::setenv("GOOGLE_API_KEY", "g", 1);
  EXPECT_EQ(GetDefaultProvider(), "google");
  ::setenv("OPENAI_KEY", "o", 1);
  EXPECT_EQ(GetDefaultProvider(), "openai");
  ::setenv("OPENAI_API_KEY", "second", 1);
  EXPECT_EQ(GetAPIKeyForProvider("openai"), "o");  // the first name wins
  p = NewLangChainProvider("openai", "", "", 0);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Model(), "gpt-4o-mini");
  EXPECT_EQ((*p)->Name(), "openai");
}

// A host setting is an https origin with an optional path; clear text only
// to loopback; anything else is refused (with a log line) for the default.
TEST_F(Providers, HostSetting) {
  const ProviderInfo* info = lookupProvider("openai");
  ASSERT_NE(info, nullptr);
  struct Case {
    std::string value, want;
  };
  std::vector<Case> cases = {
      {"https://gw.example:8443/openai/", "https://gw.example:8443/openai/v1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/v1"},
      {"http://gw.example", "https://api.openai.com/v1"},
      {"https://gw.example/\"x", "https://api.openai.com/v1"},
      {"javascript:alert(1)", "https://api.openai.com/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("ZELK_OPENAI_HOST", c.value.c_str(), 1);
    EXPECT_EQ(baseURL(*info), c.want);
  }
}

// With a dummy key set, no error text and no log line holds it, even when
// the service repeats the key in its answer.
TEST_F(Providers, KeyNeverLeaks) {
  ::setenv("OPENAI_API_KEY", kKey, 1);
  ::setenv("ZELK_OPENAI_HOST", "http://example.invalid", 1);  // refused, and logged
  Channel refused = NewWithConfig({.Timeout = 5s, .UseAPI = true, .Provider = "openai", .Model = "fake-echo-key"});
  ::setenv("ZELK_OPENAI_HOST", good_->Origin().c_str(), 1);
  Channel ch = NewWithConfig({.UseAPI = true, .Provider = "openai", .Model = "fake-echo-key"});
  auto r = ch.Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProviderError));
  EXPECT_EQ(r.error().Message(), "provider error: openai answered 401: Incorrect API key provided: [redacted]");
  std::vector<const Error*> chain = {&r.error()};
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i]->Message().find(kKey), std::string::npos) << chain[i]->Message();
    for (const auto& cause : chain[i]->Causes()) chain.push_back(&cause);
  }
  std::string log = readFile(logPath_);
  EXPECT_NE(log.find("ZELK_OPENAI_HOST"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
}

// An answer nested far deeper than any service's is refused like one that
// is not JSON, before anything copies it.
TEST_F(Providers, DeeplyNestedAnswer) {
  ::setenv("OPENAI_API_KEY", kKey, 1);
  Channel ch = NewWithConfig({.Timeout = 60s, .UseAPI = true, .Provider = "openai", .Model = "fake-deep"});
  auto r = ch.Send(Context::Background(), "P", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProviderError));
  EXPECT_EQ(r.error().Message(), "provider error: the answer is not a JSON object");
}

// A failing service's body is quoted with the key redacted first and cut
// between characters: a key straddling the cut leaves no part of itself, a
// key found inside "[redacted]" does not loop, and a cut never splits a
// UTF-8 character.
TEST(ReadAnswer, QuotedBody) {
  const std::string key = "sk-0123456789abcdef";
  struct Case {
    std::string name, key, body, want;
  };
  const std::vector<Case> cases = {
      {"key across the cut", key, std::string(190, 'x') + key + " tail",
       std::string(190, 'x') + "[redacted]..."},
      {"key inside the replacement", "act", "act react", "[redacted] re[redacted]"},
      {"cut inside a character", "", std::string(199, 'x') + "\xc3\xa9" + std::string(20, 'y'),
       std::string(199, 'x') + "..."},
      {"service message", key, R"({"error":{"message":"bad key )" + key + R"("}})", "bad key [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAnswer(Dialect::OpenAI, "openai", 401, c.body, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrProviderError));
    EXPECT_EQ(r.error().Message(), "provider error: openai answered 401: " + c.want);
  }
}

}  // namespace
}  // namespace zelk::aichannel
