// The status summarizer: gathers the daemon's processes (with the tail of
// their output) and proxies, writes them as a text context and asks an AI
// (an installed command-line tool or an LLM service, through the AI
// channel) for a very short summary.
//
// The context holds other programs' output, so it goes nowhere unless the
// user chose where: the summarizer exists only with the ZELK_SUMMARY_AI
// setting, and its progress line names the tool or service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aichannel/aichannel.h"
#include "internal/overlay/actions.h"

namespace zelk::overlay {

extern const std::string_view kSummaryPromptCLI;
extern const std::string_view kSummaryPromptAPI;
extern const std::string_view kSummarySystemPrompt;

struct SummarizerConfig {
  std::string SocketPath;
  aichannel::AgentType Agent;
  std::string Command;
  std::vector<std::string> Args;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(120)};
  bool UseAPI = false;
  std::string LLMProvider;
  std::string APIKey;
  std::string Model;
};

// The summarizer the setting asks for: "claude" (the Claude command-line
// tool) or "api:PROVIDER" with an optional ":MODEL". Empty: none (nothing
// is ever sent). Anything else is an error naming the setting.
Result<std::optional<SummarizerConfig>> SummarizerFromSetting(std::string_view setting);

bool ContainsErrorPatterns(std::string_view text);
std::string BuildContext(const std::vector<ProcessSummary>& processes, const std::vector<ProxySummary>& proxies);

class Summarizer final : public StatusSummarizer {
 public:
  explicit Summarizer(SummarizerConfig config);
  bool IsAvailable() override { return channel_.IsAvailable(); }
  aichannel::AgentType AgentType() const { return channel_.GetConfig().Agent; }
  Result<SummaryResult> Summarize(const Context& ctx, const std::function<void(std::string)>& progress) override;

 private:
  std::string socketPath_;
  aichannel::Channel channel_;
};

}  // namespace zelk::overlay
