#include "internal/base/text.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace zelk {
namespace {

// The code point of a valid UTF-8 sequence (UTF8Length bytes long).
int32_t codePoint(std::string_view seq) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(seq[k]); };
  if (seq.size() == 1) return b(0);
  int32_t cp = b(0) & (0x7F >> seq.size());
  for (size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return cp;
}

// A close approximation of Go's unicode.IsPrint for code points above ASCII:
// C1 controls, separators other than the space, surrogates, private-use
// areas and non-characters are escaped.
bool isPrintable(int32_t cp) {
  if (cp <= 0xA0) return false;  // C1 controls and the no-break space
  if (cp == 0xAD) return false;  // soft hyphen (format character)
  // Space separators other than the ASCII space are escaped, as Go does.
  if (cp == 0x1680 || cp == 0x202F || cp == 0x205F || cp == 0x3000) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = UTF8Length(s.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    int32_t cp = codePoint(s.substr(i, len));
    if (cp < 0x80) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
          else out += static_cast<char>(cp);
      }
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + JoinStrings(items, " ") + "]"; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace{" \t\n\r\f\v"};
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zelk
