/*
 * Carries a prompt and optional context to a command-line tool or an HTTP provider and turns what
 * comes back into text or a Response. Configure has to run first: it fills in the defaults, stores
 * the Config and, in API mode, builds the provider that later calls share. Send and SendAndParse
 * then branch on UseAPI. The tool path goes through buildArgs, a runTool call under a deadline,
 * and outcome, which sorts the finished run into output, timeout or failure; SendAndParse also
 * parses that output.
 */
#include <fmt/format.h>

#include "internal/aichannel/aichannel.h"
#include "internal/aichannel/run.h"
#include "internal/base/text.h"

namespace zelk::aichannel {

namespace {

void setIfEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// A key the caller passed or the environment holds must not reach an error
// text, even when a tool or a service repeats it.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

}  // namespace

// Fields set through setIfEmpty keep the caller's value, while plain assignments override it: a
// gemini Config with OutputFormatFlag "-o" ends up with "--output-format". An agent that matches
// no branch gets only the timeout. Applying this twice gives the same result as once.
void applyDefaults(Config& c) {
  if (c.Timeout.count() == 0) c.Timeout = kDefaultTimeout;
  const std::string& a = c.Agent;
  if (a == kAgentClaude) {
    setIfEmpty(c.Command, "claude");
    setIfEmpty(c.NonInteractiveFlag, "-p");
    setIfEmpty(c.OutputFormat, "text");
    c.OutputFormatFlag = "--output-format";
    c.SupportsJSON = true;
    c.UseStdin = true;
    c.UsePTY = true;
  } else if (a == kAgentGemini) {
    setIfEmpty(c.Command, "gemini");
    setIfEmpty(c.NonInteractiveFlag, "-e");
    setIfEmpty(c.QuietFlag, "-q");
    c.OutputFormatFlag = "--output-format";
    c.SupportsJSON = true;
    c.UseStdin = true;
  } else if (a == kAgentCopilot) {
    setIfEmpty(c.Command, "copilot");
    setIfEmpty(c.NonInteractiveFlag, "-p");
    setIfEmpty(c.QuietFlag, "-s");
    // Forced off even if the caller set it, so buildArgs sends no format flag and SendAndParse
    // reads the answer as plain text.
    c.SupportsJSON = false;
    c.UseStdin = true;
  } else if (a == kAgentOpenCode) {
    // With no NonInteractiveFlag by default, the prompt goes as a bare argument. UseStdin stays as
    // the caller set it.
    setIfEmpty(c.Command, "opencode");
    c.SupportsJSON = false;
  } else if (a == kAgentKimi) {
    setIfEmpty(c.Command, "kimi-cli");
    c.SupportsJSON = false;
    c.UseStdin = true;
  } else if (a == kAgentAuggie) {
    setIfEmpty(c.Command, "auggie");
    c.SupportsJSON = false;
  } else if (a == kAgentAider) {
    setIfEmpty(c.Command, "aider");
    setIfEmpty(c.NonInteractiveFlag, "--message");
    c.SupportsJSON = false;
  } else if (a == kAgentCursor) {
    setIfEmpty(c.Command, "cursor-agent");
    setIfEmpty(c.NonInteractiveFlag, "-p");
    c.SupportsJSON = false;
  } else if (a == kAgentCustom) {
    // This can only turn SupportsJSON on; a true set by the caller stays, whatever the format.
    if (!c.OutputFormatFlag.empty() && (c.OutputFormat == "json" || c.OutputFormat == "stream-json"))
      c.SupportsJSON = true;
  }
}

void Channel::Configure(Config config) {
  applyDefaults(config);
  config_ = std::move(config);
  configured_ = true;
  // Dropped before the early returns, so a channel reconfigured for a tool does not keep its
  // earlier provider.
  provider_.reset();
  if (!config_.UseAPI) return;
  LLMProvider name = config_.Provider.empty() ? GetDefaultProvider() : config_.Provider;
  if (name.empty()) return;
  auto made = NewLangChainProvider(name, config_.APIKey, config_.Model, config_.MaxTokens);
  // A failed construction is not reported here: provider_ stays null, IsAvailable gives false and
  // sendWithAPI answers ErrNotAvailable.
  if (made) provider_ = std::shared_ptr<Provider>(std::move(*made));
}

Channel NewWithConfig(Config config) {
  Channel c;
  c.Configure(std::move(config));
  return c;
}

bool Channel::IsAvailable() const {
  if (!configured_) return false;
  // Looks only at local state; no request is made to the service.
  if (config_.UseAPI) return provider_ && provider_->IsConfigured();
  return lookPath(config_.Command).has_value();
}

// The order is the caller's Args, the prompt with its flag, the quiet flag, then the format. For
// gemini with Args {"--yolo"}, format "json" and prompt "P" that is: --yolo -e P -q
// --output-format json.
std::vector<std::string> Channel::buildArgs(const std::string& prompt) const {
  std::vector<std::string> args = config_.Args;
  // The flag is left out along with an empty prompt; otherwise the next argument would follow it
  // in the prompt's place.
  if (!prompt.empty()) {
    if (!config_.NonInteractiveFlag.empty()) args.push_back(config_.NonInteractiveFlag);
    args.push_back(prompt);
  }
  if (!config_.QuietFlag.empty()) args.push_back(config_.QuietFlag);
  if (config_.SupportsJSON && !config_.OutputFormatFlag.empty() && !config_.OutputFormat.empty() &&
      config_.OutputFormat != "text") {
    args.push_back(config_.OutputFormatFlag);
    args.push_back(config_.OutputFormat);
  }
  return args;
}

zelk::Result<std::string> Channel::Send(const Context& ctx, const std::string& prompt,
                                        const std::string& inputContext) {
  if (!configured_) return Fail(Error(ErrNotConfigured));
  if (config_.UseAPI) {
    auto r = sendWithAPI(ctx, prompt, inputContext);
    if (!r) return Fail(r.error());
    // Only the text survives here; callers that need the session, cost or error flag use
    // SendAndParse.
    return r->Result;
  }
  if (!lookPath(config_.Command)) return Fail(Wrap(fmt::format("%w: {} not found in PATH", config_.Command), ErrNotAvailable));
  return config_.UsePTY ? sendWithPTY(ctx, prompt, inputContext) : sendWithPipe(ctx, prompt, inputContext);
}

namespace {

// What a finished run means for the caller: the output, ErrTimeout when the
// deadline ended it, or the failure with the tool's error output.
zelk::Result<std::string> outcome(const Context& parent, zelk::Result<ToolResult> ran, bool pty,
                                  const std::vector<std::string>& secrets) {
  if (!ran) return Fail(ran.error());
  if (ran->Ended) {
    // The caller's own cancellation is reported as such; the channel's
    // deadline (or the caller's) as a timeout.
    if (auto err = parent.Err(); err && Is(*err, ErrCanceled)) return Fail(Wrap("command failed: %w", *err));
    return Fail(Error(ErrTimeout));
  }
  if (!ran->Status.Success()) {
    Error status(ran->Status.Text());
    std::string errText(TrimSpace(ran->Stderr));
    if (!pty && !errText.empty())
      return Fail(Wrap("command failed: %w: " + redact(std::move(errText), secrets), status));
    return Fail(Wrap("command failed: %w", status));
  }
  // Escapes go first, because one at either end would shield the whitespace behind it from
  // TrimSpace.
  if (pty) return std::string(TrimSpace(stripANSI(ran->Stdout)));
  return std::string(TrimSpace(ran->Stdout));
}

std::vector<std::string> knownSecrets(const Config& c) {
  std::vector<std::string> s;
  if (!c.APIKey.empty()) s.push_back(c.APIKey);
  // Covers each registered provider, since a tool may print a key belonging to another one than
  // the Config names.
  for (const auto& [name, info] : providerRegistry())
    if (auto key = GetAPIKeyForProvider(name); !key.empty()) s.push_back(key);
  return s;
}

}  // namespace

zelk::Result<std::string> Channel::sendWithPipe(const Context& ctx, const std::string& prompt,
                                                const std::string& inputContext) {
  // Derived from the caller's context, so whichever ends first, that context or Timeout, stops the
  // run.
  auto [deadlineCtx, cancel] = Context::WithTimeout(ctx, config_.Timeout);
  ToolRun run;
  run.Command = config_.Command;
  run.Args = buildArgs(prompt);
  run.Env = config_.Env;
  // Context for a tool that does not take standard input is dropped without an error.
  run.HasInput = !inputContext.empty() && config_.UseStdin;
  if (run.HasInput) run.Input = inputContext;
  auto ran = runTool(deadlineCtx, run);
  cancel();
  // Gets the caller's ctx, not deadlineCtx, so that outcome can tell a cancellation by the caller
  // from a timeout.
  return outcome(ctx, std::move(ran), false, knownSecrets(config_));
}

zelk::Result<std::string> Channel::sendWithPTY(const Context& ctx, const std::string& prompt,
                                               const std::string& inputContext) {
  auto [deadlineCtx, cancel] = Context::WithTimeout(ctx, config_.Timeout);
  ToolRun run;
  run.Command = config_.Command;
  run.Args = buildArgs(prompt);
  run.Env = config_.Env;
  run.OnPTY = true;
  run.HasInput = !inputContext.empty() && config_.UseStdin;
  if (run.HasInput) run.Input = inputContext;
  auto ran = runTool(deadlineCtx, run);
  cancel();
  return outcome(ctx, std::move(ran), true, knownSecrets(config_));
}

zelk::Result<Response> Channel::sendWithAPI(const Context& ctx, const std::string& prompt,
                                            const std::string& inputContext) {
  if (!provider_) return Fail(Wrap("%w: provider not configured", ErrNotAvailable));
  if (!provider_->IsConfigured()) return Fail(Error(ErrNoAPIKey));
  auto [deadlineCtx, cancel] = Context::WithTimeout(ctx, config_.Timeout);
  auto r = provider_->CompleteWithContext(deadlineCtx, config_.SystemPrompt, prompt, inputContext);
  cancel();
  // Gives API mode the same timeout error as tool mode; other errors pass through unchanged.
  if (!r && Is(r.error(), ErrDeadlineExceeded)) return Fail(Error(ErrTimeout));
  return r;
}

zelk::Result<Response> Channel::SendAndParse(const Context& ctx, const std::string& prompt,
                                             const std::string& inputContext) {
  if (!configured_) return Fail(Error(ErrNotConfigured));
  if (config_.UseAPI) return sendWithAPI(ctx, prompt, inputContext);
  auto out = Send(ctx, prompt, inputContext);
  if (!out) return Fail(out.error());
  std::string format = config_.OutputFormat.empty() ? "text" : config_.OutputFormat;
  // Matches what buildArgs did: without JSON support the format was never requested, so copilot
  // with "json" is parsed as text.
  if ((format == "json" || format == "stream-json") && !config_.SupportsJSON) format = "text";
  return ParseResponse(*out, format);
}

// DetectAvailableAgents reports in this order. The custom agent is absent, as it has no default
// command to look up.
std::vector<AgentType> GetKnownAgents() {
  return {kAgentClaude, kAgentCopilot, kAgentGemini, kAgentOpenCode,
          kAgentKimi,   kAgentAuggie,  kAgentAider,  kAgentCursor};
}

std::vector<AgentType> DetectAvailableAgents() {
  std::vector<AgentType> found;
  for (const auto& agent : GetKnownAgents()) {
    Config c;
    c.Agent = agent;
    if (NewWithConfig(c).IsAvailable()) found.push_back(agent);
  }
  return found;
}

}  // namespace zelk::aichannel
