// The AI channel: one prompt, with an optional block of context, to an
// installed AI command-line tool (through pipes, or with its output on a
// pseudo-terminal) or to an LLM service over HTTPS, and the answer back as
// text or as a parsed Response. It also tells which tools are installed.
//
// API keys come from the environment (or the caller's Config); they are
// never logged, never part of an error text, a URL or a child's arguments,
// and Config's JSON form leaves the key out.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace zelk::aichannel {

using AgentType = std::string;
using LLMProvider = std::string;

inline const AgentType kAgentClaude = "claude";
inline const AgentType kAgentGemini = "gemini";
inline const AgentType kAgentCopilot = "copilot";
inline const AgentType kAgentOpenCode = "opencode";
inline const AgentType kAgentKimi = "kimi-cli";
inline const AgentType kAgentAuggie = "auggie";
inline const AgentType kAgentAider = "aider";
inline const AgentType kAgentCursor = "cursor-agent";
inline const AgentType kAgentCustom = "custom";

inline constexpr std::chrono::seconds kDefaultTimeout{120};
// The Messages API requires max_tokens; this is sent when Config has none.
inline constexpr int kDefaultAnthropicMaxTokens = 4096;

struct Config {
  AgentType Agent;
  std::string Command;
  std::vector<std::string> Args;
  std::string NonInteractiveFlag;
  std::string QuietFlag;
  std::string OutputFormat;
  std::string OutputFormatFlag;
  bool SupportsJSON = false;
  bool UseStdin = false;
  bool UsePTY = false;
  std::chrono::nanoseconds Timeout{0};
  std::map<std::string, std::string> Env;
  bool UseAPI = false;
  LLMProvider Provider;  // "llm_provider"
  // Never written to JSON, never logged.
  std::string APIKey;
  std::string Model;
  int MaxTokens = 0;
  std::string SystemPrompt;

  // The JSON form has no "api_key": a Config can be shown or stored without
  // its key.
  static constexpr auto kFields = std::make_tuple(
      Field("agent", &Config::Agent), Field("command", &Config::Command, kOmitEmpty),
      Field("args", &Config::Args, kOmitEmpty), Field("non_interactive_flag", &Config::NonInteractiveFlag, kOmitEmpty),
      Field("quiet_flag", &Config::QuietFlag, kOmitEmpty), Field("output_format", &Config::OutputFormat, kOmitEmpty),
      Field("output_format_flag", &Config::OutputFormatFlag, kOmitEmpty),
      Field("supports_json", &Config::SupportsJSON, kOmitEmpty), Field("use_stdin", &Config::UseStdin),
      Field("use_pty", &Config::UsePTY), Field("timeout", &Config::Timeout, kOmitEmpty),
      Field("env", &Config::Env, kOmitEmpty), Field("use_api", &Config::UseAPI, kOmitEmpty),
      Field("llm_provider", &Config::Provider, kOmitEmpty), Field("model", &Config::Model, kOmitEmpty),
      Field("max_tokens", &Config::MaxTokens, kOmitEmpty), Field("system_prompt", &Config::SystemPrompt, kOmitEmpty));
};

struct Response {
  std::string Result;
  std::string SessionID;
  double TotalCostUSD = 0;
  int64_t DurationMS = 0;
  int64_t DurationAPIMS = 0;
  int64_t NumTurns = 0;
  bool IsError = false;
  std::string Subtype;

  static constexpr auto kFields = std::make_tuple(
      Field("result", &Response::Result), Field("session_id", &Response::SessionID, kOmitEmpty),
      Field("total_cost_usd", &Response::TotalCostUSD, kOmitEmpty),
      Field("duration_ms", &Response::DurationMS, kOmitEmpty),
      Field("duration_api_ms", &Response::DurationAPIMS, kOmitEmpty),
      Field("num_turns", &Response::NumTurns, kOmitEmpty), Field("is_error", &Response::IsError, kOmitEmpty),
      Field("subtype", &Response::Subtype, kOmitEmpty));
};

inline constexpr ErrorId ErrNotConfigured{"channel not configured"};
inline constexpr ErrorId ErrNotAvailable{"AI agent not available"};
inline constexpr ErrorId ErrTimeout{"request timed out"};
inline constexpr ErrorId ErrNoAPIKey{"API key not configured"};
inline constexpr ErrorId ErrProviderError{"provider error"};

// An LLM service.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual zelk::Result<Response> Complete(const Context& ctx, const std::string& systemPrompt,
                                          const std::string& userPrompt) = 0;
  virtual zelk::Result<Response> CompleteWithContext(const Context& ctx, const std::string& systemPrompt,
                                                     const std::string& userPrompt,
                                                     const std::string& inputContext) = 0;
  virtual bool IsConfigured() const = 0;
  virtual std::string Name() const = 0;
};

// The wire form a provider speaks.
enum class Dialect { OpenAI, Anthropic, Gemini };

struct ProviderInfo {
  std::vector<std::string> EnvKeys;  // tried in order
  // The setting that moves the provider (ZELK_<NAME>_HOST) and the default
  // origin and API path it replaces.
  std::string HostEnv;
  std::string DefaultHost;
  std::string BasePath;
  std::string DefaultModel;
  bool IsOpenAICompatible = false;
  Dialect Wire = Dialect::OpenAI;
};

// The ten providers, in the registry's order.
const std::vector<std::pair<LLMProvider, ProviderInfo>>& providerRegistry();
const ProviderInfo* lookupProvider(std::string_view name);
// The provider's base URL: its host setting when valid (an https origin, or
// http to a loopback host, with an optional path prefix), else the default
// host; the API path follows. An invalid setting is logged once per call
// and ignored.
std::string baseURL(const ProviderInfo& info);

// Reads a service's answer to one completion: the HTTP status and body in
// the dialect's shape. The text of the answer, or an error wrapping
// ErrProviderError: a status outside 2xx quotes the service's own message
// (the key redacted), and a body of another shape is "no response choices".
zelk::Result<Response> readAnswer(Dialect wire, std::string_view provider, int status, std::string_view body,
                                  std::string_view apiKey);

// The provider of this system: one HTTPS request per completion in the
// provider's dialect. Named as the rest of the system knows it.
class LangChainProvider : public Provider {
 public:
  zelk::Result<Response> Complete(const Context& ctx, const std::string& systemPrompt,
                                  const std::string& userPrompt) override;
  zelk::Result<Response> CompleteWithContext(const Context& ctx, const std::string& systemPrompt,
                                             const std::string& userPrompt, const std::string& inputContext) override;
  bool IsConfigured() const override { return !apiKey_.empty(); }
  std::string Name() const override { return provider_; }
  std::string Model() const { return model_; }

 private:
  friend zelk::Result<std::unique_ptr<LangChainProvider>> NewLangChainProvider(const LLMProvider&, const std::string&,
                                                                               const std::string&, int);
  LLMProvider provider_;
  ProviderInfo info_;
  std::string model_;
  std::string apiKey_;
  int maxTokens_ = 0;
  std::string base_;
};

zelk::Result<std::unique_ptr<LangChainProvider>> NewLangChainProvider(const LLMProvider& provider,
                                                                     const std::string& apiKey,
                                                                     const std::string& model, int maxTokens);
std::string GetAPIKeyForProvider(const LLMProvider& provider);
LLMProvider GetDefaultProvider();

class Channel {
 public:
  Channel() = default;
  void Configure(Config config);
  const Config& GetConfig() const { return config_; }
  bool IsConfigured() const { return configured_; }
  bool IsAvailable() const;
  bool IsAPIMode() const { return configured_ && config_.UseAPI; }
  bool SupportsJSONOutput() const { return config_.SupportsJSON; }
  // The provider in API mode, or null.
  Provider* GetProvider() const { return provider_.get(); }

  zelk::Result<std::string> Send(const Context& ctx, const std::string& prompt, const std::string& inputContext);
  zelk::Result<Response> SendAndParse(const Context& ctx, const std::string& prompt,
                                      const std::string& inputContext);

  // The arguments for one prompt.
  std::vector<std::string> buildArgs(const std::string& prompt) const;

 private:
  zelk::Result<std::string> sendWithPipe(const Context& ctx, const std::string& prompt,
                                         const std::string& inputContext);
  zelk::Result<std::string> sendWithPTY(const Context& ctx, const std::string& prompt,
                                        const std::string& inputContext);
  zelk::Result<Response> sendWithAPI(const Context& ctx, const std::string& prompt, const std::string& inputContext);

  Config config_;
  bool configured_ = false;
  std::shared_ptr<Provider> provider_;
};

// A configured channel.
Channel NewWithConfig(Config config);
// The defaults Configure applies.
void applyDefaults(Config& config);

std::vector<AgentType> GetKnownAgents();
std::vector<AgentType> DetectAvailableAgents();

zelk::Result<Response> ParseResponse(std::string_view output, std::string_view format);
zelk::Result<Response> ParseStreamJSONReader(std::istream& reader);
std::string stripANSI(std::string_view text);

// The most bytes kept of a tool's output (each stream); the rest is read
// and dropped so the tool never blocks on a full pipe.
inline constexpr size_t kMaxCapturedOutput = 16 << 20;

}  // namespace zelk::aichannel
