#include "internal/base/json_reader.h"

#include <fmt/format.h>

namespace zelk {

bool JSONNestedTooDeep(std::string_view text, int maxDepth) {
  const size_t n = text.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    switch (text[i++]) {
      case '"':
        // To the quote that ends the string; a backslash takes the next
        // byte with it (UTF-8 continuation bytes never look like either).
        while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        ++i;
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

Result<> CheckJSONDepth(std::string_view text, int maxDepth) {
  if (!JSONNestedTooDeep(text, maxDepth)) return {};
  return Fail(Error(ErrJSONTooDeep, fmt::format("nested deeper than {} levels", maxDepth)));
}

}  // namespace zelk
