// UTF-8 decoding and encoding for text that arrives from outside (web pages,
// request bodies) and may hold invalid bytes: each byte that starts no valid
// sequence counts as one character, U+FFFD, as a lenient JSON reader treats
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kUTF8Replacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of s, or 0 when s is
// empty or its first byte starts no valid sequence (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t UTF8Length(std::string_view s);

// Takes the first character off the text: its UTF-8 bytes, or U+FFFD for a
// byte that starts no valid sequence (which is then one character). The
// text must not be empty.
std::string_view TakeUTF8Character(std::string_view& text);

// The text with every invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

// The UTF-8 encoding of a code point; U+FFFD for a surrogate or a value
// above U+10FFFF.
std::string EncodeUTF8(uint32_t cp);

}  // namespace zelk
