// Fuzz target for what the control server sends to the wrapped tool for a
// key and for a text: BuildKeySequence and the typing sanitiser
// StripControls. The first byte holds the modifiers, the rest is both the
// key and the text.
//
// A key is refused (nothing to send) exactly when it has no name and is not
// one byte, or is a C1 control byte; a named key ignores the modifiers and
// sends one of the forms terminals send; a one-byte key sends one character
// as UTF-8, after ESC with Alt. A stripped text is valid UTF-8 holding no
// ESC, DEL or C0/C1 control but line feed and tab, stripping it again
// changes nothing, and a text without ESC loses nothing but its controls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/zelk/overlay_keys.h"
#include "cmd/zelk/typed_text.h"
#include "fuzz/fuzz_support.h"
#include "internal/base/utf8.h"

namespace zelk::fuzz {
namespace {

using cli::BuildKeySequence;
using cli::StripControls;

// The code point of one whole UTF-8 character, or -1.
long onlyCodePoint(std::string_view s) {
  size_t n = UTF8Length(s);
  if (n == 0 || n != s.size()) return -1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

bool isControl(long cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The byte forms of the named keys: CSI with a final letter, CSI with a
// number and '~', ESC, tab, CR LF and DEL.
bool namedForm(std::string_view s) {
  if (s == "\x1b" || s == "\t" || s == "\r\n" || s == "\x7f") return true;
  if (s.size() == 3 && s.starts_with("\x1b[")) return s[2] >= 'A' && s[2] <= 'Z';
  return s.size() == 4 && s.starts_with("\x1b[") && s[2] >= '1' && s[2] <= '9' && s[3] == '~';
}

void checkKey(std::string_view key, bool ctrl, bool alt, bool shift) {
  const std::string got = BuildKeySequence(key, ctrl, alt, shift);
  Check(got.size() <= 4, "key sequence longer than any key sends", got);
  Check(IsValidUTF8(got), "key sequence is not UTF-8", got);
  const bool named = BuildKeySequence(key, false, false, false) == got && namedForm(got) && key.size() > 1;
  if (named) {
    for (int m = 0; m < 8; ++m) {
      Check(BuildKeySequence(key, m & 1, m & 2, m & 4) == got, "a named key heeds its modifiers", key);
    }
    return;
  }
  if (key.size() != 1) {
    Check(got.empty(), "an unnamed key of several bytes sends something", key);
    return;
  }
  const auto ch = static_cast<unsigned char>(key[0]);
  if (ch >= 0x80 && ch <= 0x9F) {
    Check(got.empty(), "a C1 control byte is sent as a key", got);
    return;
  }
  Check(!got.empty(), "a one-byte key sends nothing", key);
  const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (ctrl && letter) {
    Check(got.size() == 1 && got[0] == static_cast<char>(ch & 0x1F), "Ctrl with a letter is not its control byte",
          got);
    return;
  }
  std::string_view body = got;
  if (alt) {
    Check(body.starts_with('\x1b'), "Alt without ESC", got);
    body.remove_prefix(1);
  }
  const long cp = onlyCodePoint(body);
  Check(cp >= 0, "a one-byte key is not one character", got);
  // Shift may make a Latin-1 letter a capital (U+00FF's is U+0178).
  const bool same = cp == ch;
  const bool capital = !alt && shift && (cp == ch - 32 || (ch == 0xFF && cp == 0x178));
  Check(same || capital, "a one-byte key sends another character", got);
  Check(!isControl(cp) || cp == ch, "a key became a control character", got);
}

void checkStrip(std::string_view text) {
  const std::string out = StripControls(text);
  Check(IsValidUTF8(out), "stripped text is not UTF-8", out);
  std::string_view rest = out;
  while (!rest.empty()) {
    std::string_view c = TakeUTF8Character(rest);
    long cp = onlyCodePoint(c);
    Check(cp != '\x1b' && (!isControl(cp) || cp == '\n' || cp == '\t'), "a control survived stripping", out);
  }
  Check(StripControls(out) == out, "stripping is not idempotent", out);

  // Without ESC there is no paste marker: exactly the controls go, and every
  // invalid byte becomes U+FFFD.
  if (text.find('\x1b') == std::string_view::npos) {
    std::string want;
    std::string_view in = text;
    while (!in.empty()) {
      std::string_view c = TakeUTF8Character(in);
      long cp = onlyCodePoint(c);
      if (!isControl(cp) || cp == '\n' || cp == '\t') want += c;
    }
    Check(out == want, "stripping lost more than the controls", out);
  }
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  if (size == 0) return 0;
  const uint8_t mods = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkKey(rest, mods & 1, mods & 2, mods & 4);
  checkStrip(rest);
  return 0;
}
