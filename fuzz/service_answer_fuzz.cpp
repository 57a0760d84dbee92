// Fuzz target for the LLM services' answers as readAnswer reads them, in
// each of the three dialects (OpenAI chat completions, Anthropic Messages,
// Gemini generateContent).
//
// Input: a header byte (dialect, and whether the rest is a raw answer or
// the text of a well-formed one), a status byte, a key length byte, the
// key, then the body or the text.
//
// Invariants: nothing throws; an answer is either text (valid UTF-8) or an
// error that wraps ErrProviderError and reads "provider error: ..."; an
// error for a status outside 2xx names the provider and the status, never
// holds the key and keeps a valid body valid UTF-8; a well-formed answer
// built here from the fuzz bytes, its text split over several blocks or
// parts, gives back exactly that text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "internal/aichannel/aichannel.h"
#include "internal/base/utf8.h"

namespace zelk::fuzz {
namespace {

using aichannel::Dialect;
using aichannel::Response;
using json = nlohmann::ordered_json;

constexpr int kStatuses[] = {200, 201, 299, 199, 300, 400, 401, 404, 429, 500, 503, 0};
constexpr std::string_view kProvider = "acme";

bool validUTF8(std::string_view s) { return ValidUTF8(s) == s; }

Result<Response> read(Dialect wire, int status, std::string_view body, std::string_view key) {
  try {
    return aichannel::readAnswer(wire, kProvider, status, body, key);
  } catch (const std::exception& e) {
    Violated("readAnswer threw", e.what());
  }
}

// A key the redaction can promise to remove: "[redacted]" cannot hold it,
// nor make it anew with its neighbours.
bool redactable(std::string_view key) {
  return !key.empty() && key.find_first_of("[]") == std::string_view::npos &&
         std::string_view("redacted").find(key) == std::string_view::npos;
}

void checkRaw(Dialect wire, int status, std::string_view key, std::string_view body) {
  auto r = read(wire, status, body, key);
  if (r) {
    Check(status >= 200 && status <= 299, "an answer read under a failing status");
    Check(validUTF8(r->Result), "answer text is not valid UTF-8", r->Result);
    return;
  }
  const std::string& m = r.error().Message();
  Check(Is(r.error(), aichannel::ErrProviderError), "error without the provider error identity", m);
  Check(m.starts_with("provider error: "), "error not worded as a provider error", m);
  if (status < 200 || status > 299) {
    const std::string prefix = fmt::format("provider error: {} answered {}: ", kProvider, status);
    Check(m.starts_with(prefix), "status error does not name the provider and the status", m);
    // The quoted body, without the "..." that marks a cut.
    std::string_view quoted = std::string_view(m).substr(prefix.size());
    if (quoted.ends_with("...")) quoted.remove_suffix(3);
    if (redactable(key)) Check(quoted.find(key) == std::string::npos, "the key is in the error", m);
    Check(!validUTF8(body) || validUTF8(m), "quoting the body broke valid UTF-8", m);
  } else {
    Check(m == "provider error: the answer is not a JSON object" || m == "provider error: no response choices",
          "unexpected error for a 2xx answer", m);
  }
}

// Splits text at every 0x01 byte (dropped): the pieces go in separate
// blocks or parts, so the reader must join them in order.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\x01') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

void checkWellFormed(Dialect wire, int status, std::string_view key, std::string_view raw) {
  if (status < 200 || status > 299) status = 200;
  const std::string text = ValidUTF8(raw);
  const auto parts = pieces(text);
  std::string want;
  json body;
  switch (wire) {
    case Dialect::OpenAI: {
      // One message: the content is the whole text, separators and all.
      want = text;
      body = {{"id", "x"},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})}};
      break;
    }
    case Dialect::Anthropic: {
      json content = json::array();
      for (size_t i = 0; i < parts.size(); ++i) {
        want += parts[i];
        content.push_back({{"type", "text"}, {"text", parts[i]}});
        if (i % 2 == 0) content.push_back({{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object()}});
      }
      body = {{"type", "message"}, {"role", "assistant"}, {"content", content}};
      break;
    }
    case Dialect::Gemini: {
      json ps = json::array();
      for (const auto& p : parts) {
        want += p;
        ps.push_back({{"text", p}});
      }
      body = {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", ps}}}}})}};
      break;
    }
  }
  std::string wire_body = body.dump();
  auto r = read(wire, status, wire_body, key);
  if (!r) Violated("a well-formed answer was refused: " + r.error().Message(), wire_body);
  Check(r->Result == want, "a well-formed answer's text did not come back", r->Result);
}

void fuzzOne(std::string_view data) {
  if (data.size() < 3) return;
  const auto header = static_cast<unsigned char>(data[0]);
  const Dialect wire = static_cast<Dialect>(header % 3);
  const int status = kStatuses[static_cast<unsigned char>(data[1]) % std::size(kStatuses)];
  const size_t keyLen = std::min<size_t>(static_cast<unsigned char>(data[2]) % 17, data.size() - 3);
  const std::string_view key = data.substr(3, keyLen);
  const std::string_view rest = data.substr(3 + keyLen);
  if ((header / 3) % 2 == 0) checkRaw(wire, status, key, rest);
  else checkWellFormed(wire, status, key, rest);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
