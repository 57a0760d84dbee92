/*
 * Turns the daemon's processes and proxies into one text and has an AI channel condense it.
 * SummarizerFromSetting maps a setting to a config, the constructor translates that config into
 * channel settings, and Summarize connects to the daemon, collects both lists, renders them with
 * BuildContext and sends the text with a prompt. A failed connection, list or AI call ends the run
 * with a wrapped error, while a failed query about a single process or proxy leaves that entry's
 * default values in place. Each Summarize call opens its own client, so only the socket path and
 * the configured channel last between calls.
 */
#include "internal/overlay/summarizer.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/timeutil.h"
#include "internal/daemon/client.h"

namespace zelk::overlay {

// Used when the channel is not in API mode. No system prompt is set there, so the format rules
// travel in the prompt itself. The tests pin the length in bytes, so an edit here must change that
// number too.
const std::string_view kSummaryPromptCLI =
    "Analyze the system status and provide a VERY BRIEF summary (2-5 lines max).\n\nCRITICAL: Be extremely concise. "
    "This will be displayed in a small terminal indicator.\n\nFormat:\n- If healthy: \"\u2713 All systems OK\" "
    "(single line)\n- If issues: Brief bullet points, max 3-4 items\n\nFocus ONLY on:\n\u2022 Active errors or "
    "failures (ignore warnings/info)\n\u2022 Critical state changes\n\u2022 Actionable issues\n\nDO NOT include:\n"
    "\u2022 Explanations or context\n\u2022 Full stack traces\n\u2022 Suggestions or fixes (unless trivially "
    "obvious)\n\u2022 Process/proxy IDs unless relevant to error\n\nExample good response:\n\"\u2713 2 processes "
    "running, 1 proxy active\"\n\nExample good error response:\n\"\u2022 test-server: EADDRINUSE port 3000\n\u2022 "
    "proxy dev: 3 frontend errors\"";

// Can stay this short because API mode sends the rules separately, as kSummarySystemPrompt.
const std::string_view kSummaryPromptAPI = "Analyze the provided system status and summarize.";

const std::string_view kSummarySystemPrompt =
    "You are a concise system status summarizer. Analyze system status and provide VERY BRIEF summaries (2-5 lines "
    "max).\n\nCRITICAL: Be extremely concise. Your output will be displayed in a small terminal indicator.\n\n"
    "Format:\n- If healthy: \"\u2713 All systems OK\" (single line)\n- If issues: Brief bullet points, max 3-4 "
    "items\n\nFocus ONLY on:\n\u2022 Active errors or failures (ignore warnings/info)\n\u2022 Critical state "
    "changes\n\u2022 Actionable issues\n\nDO NOT include:\n\u2022 Explanations or context\n\u2022 Full stack "
    "traces\n\u2022 Suggestions or fixes (unless trivially obvious)\n\u2022 Process/proxy IDs unless relevant to "
    "error\n\nExample good response:\n\"\u2713 2 processes running, 1 proxy active\"\n\nExample good error "
    "response:\n\"\u2022 test-server: EADDRINUSE port 3000\n\u2022 proxy dev: 3 frontend errors\"";

// Two layers to check: a failed Result is a bad setting, while a successful Result holding an
// empty optional means no summarizer. Dereferencing the optional without the second check is wrong
// for an empty setting.
Result<std::optional<SummarizerConfig>> SummarizerFromSetting(std::string_view setting) {
  if (setting.empty()) return std::optional<SummarizerConfig>();
  SummarizerConfig c;
  if (setting == "claude") {
    c.Agent = aichannel::kAgentClaude;
    return std::optional<SummarizerConfig>(c);
  }
  if (setting.rfind("api:", 0) == 0) {
    std::string rest(setting.substr(4));
    // Only the first colon splits, so a model name may contain colons: "api:openai:a:b" gives
    // provider "openai" and model "a:b". Without a colon, find returns npos, substr takes the
    // whole rest as the provider and Model stays empty.
    size_t colon = rest.find(':');
    c.UseAPI = true;
    c.LLMProvider = rest.substr(0, colon);
    if (colon != std::string::npos) c.Model = rest.substr(colon + 1);
    // An unknown provider is rejected here, before any data is gathered.
    if (aichannel::lookupProvider(c.LLMProvider) == nullptr) {
      return Fail("ZELK_SUMMARY_AI: unknown provider \"{}\"", c.LLMProvider);
    }
    return std::optional<SummarizerConfig>(c);
  }
  return Fail("ZELK_SUMMARY_AI: \"{}\" is neither claude nor api:PROVIDER[:MODEL]", std::string(setting));
}

// A plain substring test without word boundaries: "0 errors" matches through "error". The patterns
// must stay lower case, since they are compared with lowered text.
bool ContainsErrorPatterns(std::string_view text) {
  static constexpr std::string_view kPatterns[] = {
      "error",   "exception", "failed",    "panic",     "fatal",        "segfault",    "timeout",
      "refused", "denied",    "not found", "undefined", "null pointer", "stack trace", "traceback"};
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, and
  // process output can hold bytes above 0x7f.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kPatterns), std::end(kPatterns),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// HasErrors is not written into the text. The tests compare the result character by character, so
// blank lines and labels count.
std::string BuildContext(const std::vector<ProcessSummary>& processes, const std::vector<ProxySummary>& proxies) {
  std::string b = "=== SYSTEM STATUS ===\n\n== PROCESSES ==\n";
  for (const auto& p : processes) {
    b += fmt::format("\n--- Process: {} ---\nCommand: {}\nState: {}\n", p.ID, p.Command, p.State);
    // The 50 in this label is only text; the cut itself is the Tail value set in Summarize, and
    // the two must agree.
    if (!p.Output.empty()) b += "Output (last 50 lines):\n" + p.Output + "\n";
  }
  if (processes.empty()) b += "No running processes.\n";
  b += "\n== PROXIES ==\n";
  for (const auto& p : proxies) {
    b += fmt::format("\n--- Proxy: {} ---\nTarget: {}\nListen: {}\nError Count: {}\nActive Pages: {}\n", p.ID,
                     p.TargetURL, p.ListenAddr, p.ErrorCount, p.PageCount);
  }
  if (proxies.empty()) b += "No running proxies.\n";
  return b;
}

// Only SocketPath is moved out of config, so the body can still read the other fields.
Summarizer::Summarizer(SummarizerConfig config) : socketPath_(std::move(config.SocketPath)) {
  aichannel::Config c;
  c.OutputFormat = "json";
  c.Agent = config.Agent;
  c.Command = config.Command;
  c.Args = config.Args;
  c.Timeout = config.Timeout;
  // An agent other than claude selects API mode even with UseAPI false, which includes a config
  // whose Agent was left unset.
  if (config.UseAPI || config.Agent != aichannel::kAgentClaude) {
    c.UseAPI = true;
    c.Provider = config.LLMProvider;
    c.APIKey = config.APIKey;
    c.Model = config.Model;
    c.SystemPrompt = std::string(kSummarySystemPrompt);
  }
  channel_.Configure(std::move(c));
}

Result<SummaryResult> Summarizer::Summarize(const Context& ctx, const std::function<void(std::string)>& progress) {
  auto start = std::chrono::steady_clock::now();
  std::vector<daemon::ClientOption> opts;
  if (!socketPath_.empty()) opts.push_back(daemon::WithSocketPath(socketPath_));
  auto client = daemon::NewClient(std::move(opts));
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  // Closes the connection on every return below. It is declared after client, so it is destroyed
  // first and its reference is still valid.
  struct Closer {
    daemon::Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{*client};

  SummaryResult result;
  protocol::DirectoryFilter all{.Directory = {}, .Global = true};
  auto procs = client->ProcList(all, ctx);
  if (!procs) return Fail(Wrap("failed to gather process data: %w", procs.error()));
  for (const auto& p : procs->Processes) {
    ProcessSummary s{p.ID, p.Command, p.State, false, {}};
    // Without an ID there is nothing to query: the process is still listed, with empty output and
    // HasErrors false.
    if (!p.ID.empty()) {
      protocol::OutputFilter filter;
      filter.Stream = "combined";
      filter.Tail = 50;
      // A failed output query is tolerated, so one unreadable process does not cost the whole
      // summary. Error patterns are looked for in the fetched tail only.
      if (auto out = client->ProcOutput(p.ID, filter, ctx)) {
        s.Output = *out;
        s.HasErrors = ContainsErrorPatterns(s.Output);
      }
    }
    result.ProcessData.push_back(std::move(s));
  }
  auto proxies = client->ProxyList(all, ctx);
  if (!proxies) return Fail(Wrap("failed to gather proxy data: %w", proxies.error()));
  // Taken once before the loop, so every proxy is counted from the same moment. The cast fixes the
  // precision at nanoseconds, whatever the platform's system clock uses.
  auto since = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                       std::chrono::minutes(5));
  for (const auto& p : proxies->Proxies) {
    ProxySummary s{p.ID, p.TargetURL, p.ListenAddr, 0, 0};
    // The list carries no error count: the proxy's errors of the last 5
    // minutes are counted from its log.
    protocol::LogQueryFilter filter;
    filter.Types = {"error"};
    filter.Since = FormatRFC3339Nano(since);
    // The count comes from the returned entries, so with this limit 250 recent errors would show
    // as 100.
    filter.Limit = 100;
    if (auto log = client->ProxyLogQuery(p.ID, filter, ctx)) s.ErrorCount = static_cast<int>(log->Entries.size());
    if (auto pages = client->CurrentPageList(p.ID, ctx)) s.PageCount = static_cast<int>(pages->Sessions.size());
    result.ProxyData.push_back(std::move(s));
  }

  std::string context = BuildContext(result.ProcessData, result.ProxyData);
  // Read back from the channel rather than from the original config, because the constructor may
  // have switched to API mode.
  const auto& cfg = channel_.GetConfig();
  std::string_view prompt = kSummaryPromptCLI;
  if (cfg.UseAPI) {
    prompt = kSummaryPromptAPI;
    // The resolved default provider is used for the progress line only; the channel's own config
    // is not changed.
    std::string provider = cfg.Provider.empty() ? aichannel::GetDefaultProvider() : cfg.Provider;
    if (progress) {
      progress(fmt::format("[zelk] Calling {} API ({}) with {} bytes of context...", provider,
                           cfg.Model.empty() ? "default" : cfg.Model, context.size()));
    }
  } else if (progress) {
    progress(fmt::format("[zelk] Calling {} with {} bytes of context...", cfg.Command, context.size()));
  }
  auto resp = channel_.SendAndParse(ctx, std::string(prompt), context);
  if (!resp) return Fail(Wrap("AI summarization failed: %w", resp.error()));

  // Adds two different units: one for each process whose output matched, however often, and one
  // for each counted proxy log entry. Two matching processes and a proxy with 3 errors give 5.
  for (const auto& p : result.ProcessData) result.ErrorCount += p.HasErrors ? 1 : 0;
  for (const auto& p : result.ProxyData) result.ErrorCount += p.ErrorCount;
  result.Summary = resp->Result;
  // Covers the gathering from the daemon as well as the AI call.
  result.Duration = std::chrono::steady_clock::now() - start;
  return result;
}

}  // namespace zelk::overlay
