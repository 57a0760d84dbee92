#include "internal/base/json_reader.h"

#include <cstring>

#include <fmt/format.h>

namespace zelk {

bool JSONNestedTooDeep(std::string_view text, int maxDepth) {
  const size_t n = text.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    switch (text[i++]) {
      case '"':
        // To the first quote that no backslash escapes: one after an odd
        // run of backslashes is escaped (UTF-8 continuation bytes never
        // look like either). memchr keeps long texts cheap.
        for (;;) {
          const void* quote = std::memchr(text.data() + i, '"', n - i);
          if (quote == nullptr) return false;  // unterminated: the parser refuses it
          size_t at = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
          size_t slashes = 0;
          while (at - slashes > i && text[at - slashes - 1] == '\\') ++slashes;
          i = at + 1;
          if (slashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return true;
        break;
      case ']':
      case '}':
        if (--depth <= 0) return false;  // the first value ended (or the text is not JSON)
        break;
      default:
        break;
    }
  }
  return false;
}

Result<nlohmann::json> ParseJSONUntagged(std::string_view text) {
  auto j = ParseJSONBounded(text);
  if (j || Is(j.error(), ErrJSONTooDeep)) return j;
  std::string_view what = j.error().Message();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return Fail(Error(std::string(what)));
}

Result<> CheckJSONDepth(std::string_view text, int maxDepth) {
  if (!JSONNestedTooDeep(text, maxDepth)) return {};
  return Fail(Error(ErrJSONTooDeep, fmt::format("nested deeper than {} levels", maxDepth)));
}

}  // namespace zelk
