// Reading an LLM service's answer in each of the three dialects, apart
// from the HTTPS round trip so that it can be checked on its own.
#include <nlohmann/json.hpp>

#include "internal/aichannel/aichannel.h"
#include "internal/base/json_reader.h"
#include "internal/base/text.h"

namespace zelk::aichannel {

namespace {

// The most of a service's error body an error quotes.
constexpr size_t kMaxServiceMessage = 200;

std::string redactKey(std::string text, std::string_view key) {
  if (key.empty()) return text;
  constexpr std::string_view kRedacted = "[redacted]";
  // The search goes on after the replacement: a key found inside it (a key
  // "act") must not be replaced forever.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kRedacted.size()))
    text.replace(at, key.size(), kRedacted);
  return text;
}

// The service's own error text: the usual {"error":{"message"}} shapes, else
// the start of the body; the key redacted. The body is redacted before it
// is cut, so a key that straddles the cut leaves no prefix behind, and it
// is cut between characters.
std::string serviceMessage(std::string_view body, std::string_view key) {
  nlohmann::json j = ParseJSONLenient(body);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end()) {
      if (it->is_object() && it->contains("message") && (*it)["message"].is_string())
        return redactKey((*it)["message"].get<std::string>(), key);
      if (it->is_string()) return redactKey(it->get<std::string>(), key);
    }
  }
  std::string text = redactKey(std::string(TrimSpace(body)), key);
  if (text.size() <= kMaxServiceMessage) return text;
  size_t cut = kMaxServiceMessage;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return text.substr(0, cut) + "...";
}

// The member key of v, or null when v is no object or has none; a null v
// gives null, so a path can be followed without checking each step.
const nlohmann::json* member(const nlohmann::json* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
const nlohmann::json* member(const nlohmann::json& v, const char* key) { return member(&v, key); }

// The first element of a non-empty array, else null.
const nlohmann::json* firstElement(const nlohmann::json* v) {
  if (v == nullptr || !v->is_array() || v->empty()) return nullptr;
  return &v->front();
}

}  // namespace

zelk::Result<Response> readAnswer(Dialect wire, std::string_view provider, int status, std::string_view body,
                                  std::string_view apiKey) {
  auto providerError = [](const Error& cause) { return Errorf("{}: {}", Error(ErrProviderError), cause); };
  // A service's own text may quote the key, so that is redacted before it
  // becomes an error.
  if (status < 200 || status > 299) {
    std::string said = serviceMessage(body, apiKey);
    return Fail(providerError(Error(fmt::format("{} answered {}: {}", provider, status, said))));
  }

  nlohmann::json j = ParseJSONLenient(body);
  if (j.is_discarded() || !j.is_object()) return Fail(providerError(Error("the answer is not a JSON object")));
  // The answer comes from outside: every level is checked for its shape
  // before it is read, so an odd answer is an error, never an exception.
  std::optional<std::string> text;
  switch (wire) {
    case Dialect::OpenAI: {
      const auto* message = member(firstElement(member(j, "choices")), "message");
      if (message != nullptr && message->is_object()) {
        const auto* content = member(*message, "content");
        if (content == nullptr || content->is_null()) {
          text = std::string();
        } else if (content->is_string()) {
          text = content->get<std::string>();
        }
      }
      break;
    }
    case Dialect::Anthropic: {
      const auto* content = member(j, "content");
      if (content != nullptr && content->is_array() && !content->empty()) {
        std::string all;
        for (const auto& block : *content) {
          const auto* type = member(block, "type");
          const auto* t = member(block, "text");
          if (type != nullptr && *type == "text" && t != nullptr && t->is_string()) all += t->get<std::string>();
        }
        text = all;
      }
      break;
    }
    case Dialect::Gemini: {
      const auto* parts = member(member(firstElement(member(j, "candidates")), "content"), "parts");
      if (parts != nullptr && parts->is_array()) {
        std::string all;
        for (const auto& part : *parts) {
          const auto* t = member(part, "text");
          if (t != nullptr && t->is_string()) all += t->get<std::string>();
        }
        text = all;
      }
      break;
    }
  }
  if (!text) return Fail(Wrap("%w: no response choices", ErrProviderError));
  Response r;
  r.Result = std::move(*text);
  return r;
}

}  // namespace zelk::aichannel
