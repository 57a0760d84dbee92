// Reading JSON from outside: page frames, request bodies, MCP requests,
// wire data parts, files and service answers all go through these readers.
//
// The parser itself is iterative, but copying, comparing or dumping a parsed
// value recurses once per level of nesting, so a text nested a few hundred
// thousand levels deep would overflow the stack of the first thread that
// copies it. Nesting is therefore refused before anything is built.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace zelk {

// The deepest nesting of arrays and objects read from outside. No page
// report, request or file of ours comes close.
inline constexpr int kMaxJSONDepth = 128;

inline constexpr ErrorId ErrJSONTooDeep{"JSON nested too deep"};

// Whether the first JSON value of text nests arrays and objects deeper than
// maxDepth ("[]" is one level). One pass over the bytes, brackets inside
// strings not counted; it stops where the first value ends, so a reader of
// the first document of a stream can use it too. For text that does not
// parse the answer does not matter: the parser refuses it anyway.
bool JSONNestedTooDeep(std::string_view text, int maxDepth = kMaxJSONDepth);

// Nothing when text nests no deeper than maxDepth, else "nested deeper than
// N levels" (identity ErrJSONTooDeep).
Result<> CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// Parses text as one JSON document, refusing nesting deeper than maxDepth
// before parsing. The error is CheckJSONDepth's or the parser's own
// complaint (with its "[json.exception...] " tag).
template <typename J = nlohmann::json>
Result<J> ParseJSONBounded(std::string_view text, int maxDepth = kMaxJSONDepth) {
  if (auto depth = CheckJSONDepth(text, maxDepth); !depth) return Fail(depth.error());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// As ParseJSONBounded, with the parser's complaint worded for a user: its
// "[json.exception...] " tag taken off.
Result<nlohmann::json> ParseJSONUntagged(std::string_view text);

// The lenient form: a discarded value for text that does not parse or nests
// deeper than maxDepth.
template <typename J = nlohmann::json>
J ParseJSONLenient(std::string_view text, int maxDepth = kMaxJSONDepth) {
  if (JSONNestedTooDeep(text, maxDepth)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace zelk
