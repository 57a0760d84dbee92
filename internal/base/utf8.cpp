/*
 * Splits text into UTF-8 characters and encodes code points; UTF8Length alone decides what is
 * valid, and TakeUTF8Character and, through it, ValidUTF8 turn its 0 into one replacement per
 * byte.
 */
#include "internal/base/utf8.h"

namespace zelk {

size_t UTF8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of code points below 0x80.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range narrows for two leads: E0 needs A0 or more to reach U+0800, and ED
    // stops at 9F, just before the surrogates at U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::string_view TakeUTF8Character(std::string_view& text) {
  size_t n = UTF8Length(text);
  // A valid character is a view into the caller's buffer and lives only as long as that does.
  std::string_view c = n == 0 ? kUTF8Replacement : text.substr(0, n);
  text.remove_prefix(n == 0 ? 1 : n);
  return c;
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) out += TakeUTF8Character(text);
  return out;
}

std::string EncodeUTF8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::string(kUTF8Replacement);
    // U+20AC gives E2 82 AC: its top 4 bits are 2, the next six 2, the last six 2C.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    return std::string(kUTF8Replacement);
  }
  return out;
}

}  // namespace zelk
