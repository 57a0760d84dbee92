// The LLM services: the registry of ten providers, their keys from the
// environment, their hosts as settings, and the three wire dialects
// (OpenAI-compatible chat completions, Anthropic Messages, Gemini
// generateContent) over our HTTPS client.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/aichannel/aichannel.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/net/client.h"

namespace zelk::aichannel {

namespace {

// Sent with each Anthropic request; the body built for that dialect has to match this API version.
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Builds one registry row. The compatibility flag is derived from the dialect, so a row that needs
// the two to differ must change it afterwards, as mistral does.
ProviderInfo info(std::vector<std::string> keys, std::string hostEnv, std::string host, std::string path,
                  std::string model, Dialect wire) {
  ProviderInfo i;
  i.EnvKeys = std::move(keys);
  i.HostEnv = std::move(hostEnv);
  i.DefaultHost = std::move(host);
  i.BasePath = std::move(path);
  i.DefaultModel = std::move(model);
  i.Wire = wire;
  i.IsOpenAICompatible = wire == Dialect::OpenAI;
  return i;
}

// ASCII ranges are spelled out so the locale plays no part. Quotes, spaces, "@", "?" and "#" are
// left out, so a host setting can hold no user part, query or fragment.
bool isURLChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/[]%").find(c) != std::string_view::npos;
}

// Compares text only and resolves no name. The bracketed IPv6 form is tested first, because
// cutting at the first colon would leave just "[" of it; "LocalHost:9000" becomes "localhost".
bool isLoopback(std::string_view hostPort) {
  std::string h = ToLower(hostPort);
  if (h.starts_with("[::1]")) return true;
  h = h.substr(0, h.find(':'));
  return h == "localhost" || h.starts_with("127.");
}

// An https origin (or http to a loopback host, for local gateways and
// fakes) with an optional path prefix, of plain URL characters; a key
// must never travel in clear text to another machine.
bool isAcceptableHost(std::string_view v) {
  std::string_view rest;
  bool tls = false;
  if (v.starts_with("https://")) {
    rest = v.substr(8);
    tls = true;
  } else if (v.starts_with("http://")) {
    rest = v.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (char c : v)
    if (!isURLChar(c)) return false;
  // Only the part before the first slash is host and port, so a path cannot make a remote http
  // host look local.
  return tls || isLoopback(rest.substr(0, rest.find('/')));
}

}  // namespace

// Built once, on the first call, and kept until the program ends, so references and pointers into
// it stay good. Within a row the order of the key names is their priority.
const std::vector<std::pair<LLMProvider, ProviderInfo>>& providerRegistry() {
  static const std::vector<std::pair<LLMProvider, ProviderInfo>> kRegistry = {
      {"openai", info({"OPENAI_KEY", "OPENAI_API_KEY"}, "ZELK_OPENAI_HOST", "https://api.openai.com", "/v1",
                      "gpt-4o-mini", Dialect::OpenAI)},
      {"anthropic", info({"CLAUDE_KEY", "ANTHROPIC_API_KEY"}, "ZELK_ANTHROPIC_HOST", "https://api.anthropic.com", "",
                         "claude-sonnet-4-5-20250929", Dialect::Anthropic)},
      {"google", info({"GOOGLE_KEY", "GOOGLE_API_KEY"}, "ZELK_GOOGLE_HOST", "https://generativelanguage.googleapis.com",
                      "/v1beta", "gemini-1.5-flash", Dialect::Gemini)},
      // Mistral's chat API has the OpenAI shape; the table lists it apart
      // from the OpenAI-compatible ones all the same.
      {"mistral", [] {
         auto i = info({"MISTRAL_KEY", "MISTRAL_API_KEY"}, "ZELK_MISTRAL_HOST", "https://api.mistral.ai", "/v1",
                       "mistral-small-latest", Dialect::OpenAI);
         // Only the flag changes: Wire is still OpenAI, so requests take the chat completions
         // branch.
         i.IsOpenAICompatible = false;
         return i;
       }()},
      {"deepseek", info({"DEEP_SEEK_KEY", "DEEPSEEK_API_KEY"}, "ZELK_DEEPSEEK_HOST", "https://api.deepseek.com", "/v1",
                        "deepseek-chat", Dialect::OpenAI)},
      {"openrouter", info({"OPEN_ROUTER_KEY", "OPENROUTER_API_KEY"}, "ZELK_OPENROUTER_HOST", "https://openrouter.ai",
                          "/api/v1", "anthropic/claude-3.5-sonnet", Dialect::OpenAI)},
      {"together", info({"TOGETHER_KEY", "TOGETHER_API_KEY"}, "ZELK_TOGETHER_HOST", "https://api.together.xyz", "/v1",
                        "meta-llama/Llama-3-70b-chat-hf", Dialect::OpenAI)},
      {"hyperbolic", info({"HYPERBOLIC_KEY", "HYPERBOLIC_API_KEY"}, "ZELK_HYPERBOLIC_HOST", "https://api.hyperbolic.xyz",
                          "/v1", "meta-llama/Llama-3.3-70B-Instruct", Dialect::OpenAI)},
      {"sambanova", info({"SAMBA_NOVA_KEY", "SAMBANOVA_API_KEY"}, "ZELK_SAMBANOVA_HOST", "https://api.sambanova.ai",
                         "/v1", "Meta-Llama-3.1-8B-Instruct", Dialect::OpenAI)},
      {"glm", info({"GLM_KEY", "GLM_API_KEY"}, "ZELK_GLM_HOST", "https://open.bigmodel.cn", "/api/paas/v4",
                   "glm-4-flash", Dialect::OpenAI)},
  };
  return kRegistry;
}

// The name must match exactly, case included. The pointer goes into the static registry and must
// not be freed; null means an unknown provider.
const ProviderInfo* lookupProvider(std::string_view name) {
  for (const auto& [n, i] : providerRegistry())
    if (n == name) return &i;
  return nullptr;
}

std::string baseURL(const ProviderInfo& i) {
  std::string host = i.DefaultHost;
  const char* raw = std::getenv(i.HostEnv.c_str());
  // A variable set to nothing counts as unset and is not logged.
  if (raw != nullptr && *raw != '\0') {
    std::string_view v(raw);
    if (isAcceptableHost(v)) {
      while (v.ends_with('/')) v.remove_suffix(1);
      // BasePath is empty or starts with a slash, so the host must not end in one.
      host = std::string(v);
    } else {
      Logf("{} {} is not an https origin (scheme, host, optional port and path; http only to a loopback host); using {}",
           i.HostEnv, Quote(v), i.DefaultHost);
    }
  }
  return host + i.BasePath;
}

// The first name with a non-empty value wins: OPENAI_KEY beats OPENAI_API_KEY when both are set.
// An empty return means an unknown provider or no key.
std::string GetAPIKeyForProvider(const LLMProvider& provider) {
  const ProviderInfo* i = lookupProvider(provider);
  if (i == nullptr) return {};
  for (const auto& name : i->EnvKeys) {
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// This list sets the preference and differs from the registry's order: anthropic is second there
// but ninth here. A provider added to the registry is not picked by default until it is named here
// too.
LLMProvider GetDefaultProvider() {
  for (const char* p : {"openai", "google", "deepseek", "openrouter", "together", "hyperbolic", "sambanova", "glm",
                        "anthropic", "mistral"}) {
    if (!GetAPIKeyForProvider(p).empty()) return p;
  }
  return {};
}

// An empty apiKey or model asks for the environment's key or the provider's default model. Key and
// base URL are settled here, so later changes to the environment do not reach an existing
// provider.
zelk::Result<std::unique_ptr<LangChainProvider>> NewLangChainProvider(const LLMProvider& provider,
                                                                     const std::string& apiKey,
                                                                     const std::string& model, int maxTokens) {
  const ProviderInfo* i = lookupProvider(provider);
  if (i == nullptr) return Fail("unknown provider: {}", provider);
  std::string key = apiKey.empty() ? GetAPIKeyForProvider(provider) : apiKey;
  // fmt leaves "%w" alone, and Wrap puts the text of ErrNoAPIKey there, so callers can still match
  // that error. The message lists the variable names tried, not their values.
  if (key.empty())
    return Fail(Wrap(fmt::format("%w: no API key found for {} (tried: {})", provider, FormatList(i->EnvKeys)),
                     ErrNoAPIKey));
  std::unique_ptr<LangChainProvider> p(new LangChainProvider());
  p->provider_ = provider;
  p->info_ = *i;
  p->model_ = model.empty() ? i->DefaultModel : model;
  p->apiKey_ = std::move(key);
  p->maxTokens_ = maxTokens;
  p->base_ = baseURL(*i);
  return p;
}

// An empty context means the user prompt is sent without the context wrapper.
zelk::Result<Response> LangChainProvider::Complete(const Context& ctx, const std::string& systemPrompt,
                                                   const std::string& userPrompt) {
  return CompleteWithContext(ctx, systemPrompt, userPrompt, "");
}

zelk::Result<Response> LangChainProvider::CompleteWithContext(const Context& ctx, const std::string& systemPrompt,
                                                              const std::string& userPrompt,
                                                              const std::string& inputContext) {
  // Context "C" and prompt "P" become "<context>\nC\n</context>\n\nP", sent as a single user
  // message in each dialect.
  std::string human =
      inputContext.empty() ? userPrompt : fmt::format("<context>\n{}\n</context>\n\n{}", inputContext, userPrompt);

  net::Request req;
  req.Method = "POST";
  req.Header.emplace_back("Content-Type", "application/json");
  // The ordered type keeps members in the order they are added; plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json body;
  switch (info_.Wire) {
    case Dialect::OpenAI: {
      // The version is already part of base_: for openrouter this gives "/api/v1/chat/completions"
      // on its host.
      req.URL = base_ + "/chat/completions";
      req.Header.emplace_back("Authorization", "Bearer " + apiKey_);
      nlohmann::ordered_json messages = nlohmann::ordered_json::array();
      // An empty system prompt is left out, not sent as an empty message; when present it must
      // come before the user's.
      if (!systemPrompt.empty()) messages.push_back({{"role", "system"}, {"content", systemPrompt}});
      messages.push_back({{"role", "user"}, {"content", human}});
      // maxTokens_ is not sent in this dialect, nor in Gemini's; only the Anthropic branch uses
      // it.
      body = {{"model", model_}, {"messages", messages}};
      break;
    }
    case Dialect::Anthropic: {
      // The anthropic row has an empty BasePath, so the version stands here.
      req.URL = base_ + "/v1/messages";
      req.Header.emplace_back("x-api-key", apiKey_);
      req.Header.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      // The Messages API requires max_tokens, so zero or a negative setting becomes the default
      // instead of being left out.
      body = {{"model", model_}, {"max_tokens", maxTokens_ > 0 ? maxTokens_ : kDefaultAnthropicMaxTokens}};
      if (!systemPrompt.empty()) body["system"] = systemPrompt;
      // array() is explicit because nlohmann turns a brace list of string-led pairs into an
      // object, and messages must be a list even with one entry.
      body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", human}}});
      break;
    }
    case Dialect::Gemini: {
      // The key goes in a header, never in the URL.
      req.URL = base_ + "/models/" + model_ + ":generateContent";
      req.Header.emplace_back("x-goog-api-key", apiKey_);
      // body is still null here; the first assignment by name turns it into an object. The model
      // is not in it, as this dialect names the model in the URL.
      if (!systemPrompt.empty()) body["systemInstruction"] = {{"parts", {{{"text", systemPrompt}}}}};
      body["contents"] = nlohmann::ordered_json::array({{{"role", "user"}, {"parts", {{{"text", human}}}}}});
      break;
    }
  }
  // Outside text (a process's output is raw bytes) may hold invalid UTF-8:
  // it is sent with replacement characters rather than refused.
  req.Body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  // An HTTP error status is not a failure of Fetch: a 400 arrives as a response and is turned into
  // an error by readAnswer. Failures here are ones such as an untrusted certificate or an answer
  // that is too large.
  auto res = net::Fetch(ctx, req);
  // The client's errors name the host, never the key (it travels in a
  // header only).
  if (!res) return Fail(Errorf("{}: {}", Error(ErrProviderError), res.error()));
  // The key goes along so that it can be redacted from a service's error text before that is
  // quoted.
  return readAnswer(info_.Wire, provider_, res->Status, res->Body, apiKey_);
}

}  // namespace zelk::aichannel
