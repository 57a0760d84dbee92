/*
 * Measures, cuts and cleans UTF-8 text by terminal columns instead of bytes. decode turns bytes
 * into code points and CodePointWidth turns those into columns; the other functions build on this
 * pair and keep no state between calls. The length, padding and truncating functions accept styled
 * text and step over its escapes with skipSimpleEscape. WrapColumns and TailColumns expect plain
 * text, because they would count the characters of an escape sequence. Raw output therefore has to
 * go through StripControlSequences or OneLine first.
 */
#include "internal/overlay/text.h"

#include <algorithm>

namespace zelk::overlay {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Decodes one UTF-8 character at text[i]; advances i. Invalid bytes decode
// as U+FFFD, one byte each.
char32_t decode(std::string_view text, size_t& i) {
  // The caller ensures i < text.size(). Each path moves i on by at least one byte, which is what
  // ends the callers' loops.
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The lead byte's high bits give the length and its low bits start the value. C3 A9 gives 3,
  // then (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  // A character cut off by the end of the text uses up one byte per call, so a final E2 82 gives
  // two U+FFFD.
  if (i + static_cast<size_t>(len) > text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the byte that broke the sequence is decoded in its own
      // right: C3 41 gives U+FFFD and then A.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value that needs each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, below 0x80. Surrogates and values above U+10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Skips an escape sequence starting at text[i] (an ESC) the simple way the
// status row's own sequences need: up to and including the next letter.
size_t skipSimpleEscape(std::string_view text, size_t i) {
  // For ESC[31m at 0, j stops on the m at 4 and 5 is returned. With no letter left, the min keeps
  // the result at the end of the text.
  size_t j = i + 1;
  while (j < text.size() && !isLetter(text[j])) ++j;
  return std::min(j + 1, text.size());
}

}  // namespace

int CodePointWidth(char32_t cp) {
  // Widths are per code point, with no grouping: two emoji joined by U+200D count 2 + 0 + 2 = 4.
  if (cp == 0) return 0;
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x20D0 && cp <= 0x20FF) ||
      (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF) {
    return 0;
  }
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
      (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

int VisibleLength(std::string_view text) {
  int n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i = skipSimpleEscape(text, i);
      continue;
    }
    n += CodePointWidth(decode(text, i));
  }
  return n;
}

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  int len = VisibleLength(text);
  // Counts columns, not bytes: two wide characters (six bytes) padded to 6 get two spaces.
  if (len < width) out.append(static_cast<size_t>(width - len), ' ');
  return out;
}

std::string PadCenter(std::string_view text, int width) {
  int len = VisibleLength(text);
  if (len >= width) return std::string(text);
  // An odd space goes to the right: 3 columns in 8 get 2 on the left and 3 on the right.
  int left = (width - len) / 2;
  std::string out(static_cast<size_t>(left), ' ');
  out.append(text);
  out.append(static_cast<size_t>(width - len - left), ' ');
  return out;
}

std::string TruncateVisible(std::string_view text, int width) {
  if (VisibleLength(text) <= width) return std::string(text);
  std::string out;
  int n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      size_t end = skipSimpleEscape(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    size_t start = i;
    int w = CodePointWidth(decode(text, i));
    // Stops at the first character that does not fit, so the result can be a column short: two
    // wide characters cut to 3 leave one. Zero-width marks after the last kept character still
    // fit.
    if (n + w > width) break;
    n += w;
    out.append(text.substr(start, i - start));
  }
  // The sequence that ended a colour may lie in the part cut off, so the style is closed here.
  out += "\x1b[0m";
  return out;
}

std::string StripControlSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string line;  // the current line, so a carriage return can restart it
  // A carriage return only sets this flag; the line is dropped when a tab or character follows. So
  // "10%\r20%" gives "20%", while "abc\r\n" keeps abc.
  bool afterCR = false;
  int col = 0;
  size_t i = 0;
  auto flushLine = [&] {
    out += line;
    line.clear();
    col = 0;
    afterCR = false;
  };
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B) {
      ++i;
      if (i >= text.size()) break;
      char k = text[i++];
      if (k == '[') {
        // CSI: parameters and intermediates up to a final byte 0x40-0x7E.
        while (i < text.size()) {
          // The final byte is consumed along with the sequence. One that never ends swallows the
          // rest of the text, as does an unterminated string below.
          auto c = static_cast<unsigned char>(text[i++]);
          if (c >= 0x40 && c <= 0x7E) break;
        }
      } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        // A string: up to BEL (OSC) or ST (ESC \).
        while (i < text.size()) {
          auto c = static_cast<unsigned char>(text[i]);
          if (c == 0x07) {
            ++i;
            break;
          }
          if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else {
        // ESC, intermediates (0x20-0x2F), then one final byte.
        while (i < text.size() && static_cast<unsigned char>(k) >= 0x20 && static_cast<unsigned char>(k) <= 0x2F) {
          k = text[i++];
        }
      }
      continue;
    }
    if (b == '\n') {
      flushLine();
      out.push_back('\n');
      ++i;
      continue;
    }
    if (b == '\r') {
      afterCR = true;
      ++i;
      continue;
    }
    if (b == '\t') {
      if (afterCR) {
        line.clear();
        col = 0;
        afterCR = false;
      }
      // At column 3 this gives 5 spaces; at column 8, a full 8.
      int spaces = 8 - col % 8;
      line.append(static_cast<size_t>(spaces), ' ');
      col += spaces;
      ++i;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = decode(text, i);
    // Tested after decoding, since in UTF-8 these take two bytes, such as C2 9B. A bare 9B byte
    // has already become U+FFFD.
    if (cp >= 0x80 && cp <= 0x9F) continue;  // C1 controls
    if (afterCR) {
      // Text after a carriage return overwrites the line: keep the newer.
      line.clear();
      col = 0;
      afterCR = false;
    }
    AppendUTF8(cp, line);
    col += CodePointWidth(cp);
  }
  out += line;
  return out;
}

std::string OneLine(std::string_view text) {
  std::string flat(text);
  // Replaced before stripping, which would keep line feeds, let a carriage return discard the text
  // before it and widen tabs. Each becomes one space, so "\r\n" gives two.
  for (char& c : flat) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') c = ' ';
  }
  return StripControlSequences(flat);
}

std::vector<std::string> WrapColumns(std::string_view line, int width) {
  std::vector<std::string> pieces;
  if (width < 1) width = 1;
  std::string cur;
  int n = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    int w = CodePointWidth(decode(line, i));
    // The n > 0 test keeps a wide character at width 1 from producing an empty piece first; it
    // gets a piece of its own, one column too wide.
    if (n + w > width && n > 0) {
      pieces.push_back(std::move(cur));
      cur.clear();
      n = 0;
    }
    cur.append(line.substr(start, i - start));
    n += w;
  }
  if (!cur.empty() || pieces.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

std::string TailColumns(std::string_view text, int width) {
  if (width <= 0) return {};
  // Walk back over whole characters (continuation bytes are 10xxxxxx).
  size_t start = text.size();
  int n = 0;
  while (start > 0) {
    size_t s = start - 1;
    while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    // decode advances j, a copy, so s still marks where the character begins.
    size_t j = s;
    int w = CodePointWidth(decode(text, j));
    // For "a" and two wide characters at width 3, the last takes 2 and the next would make 4, so
    // one character is returned.
    if (n + w > width) break;
    n += w;
    start = s;
  }
  return std::string(text.substr(start));
}

void AppendUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zelk::overlay
