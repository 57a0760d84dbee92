/*
 * Converts bytes to padded base64 text and back, using one alphabet for both directions. The
 * decode table is built from that alphabet at compile time, so the two cannot drift apart.
 * Encoding takes three bytes at a time into four digits; decoding takes groups of four and stops
 * at the first fault with its byte offset, returning no partial output.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace zelk {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the digit values 0 to 63, so it cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through uint8_t because a signed char of 0x80 or more would sign-extend and spill into
  // the neighbouring bytes' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    uint32_t v = 0;
    size_t digits = 0;
    for (; digits < 4; ++digits) {
      size_t at = group + digits;
      // A group cut short is reported at its start, not at the end of the text: "TWE" fails at 0.
      if (at >= text.size()) return Fail(illegalAt(group));
      char c = text[at];
      if (c == '=') break;
      uint8_t d = kDecode[static_cast<uint8_t>(c)];
      if (d == kInvalid) return Fail(illegalAt(at));
      v = v << 6 | d;
    }
    if (digits == 4) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xFF);
      out += static_cast<char>(v & 0xFF);
      continue;
    }
    // Padding: "xx==" or "xxx=", and only in the last group.
    size_t pad = group + digits;
    if (digits < 2) return Fail(illegalAt(pad));
    if (digits == 2) {
      if (pad + 1 >= text.size() || text[pad + 1] != '=') return Fail(illegalAt(pad + 1 < text.size() ? pad + 1 : pad));
    }
    size_t end = group + 4;
    // Nothing may follow a padded group, so "TQ==TQ==" fails at 4.
    if (end < text.size()) return Fail(illegalAt(end));
    if (digits == 2) {
      v <<= 12;
      out += static_cast<char>(v >> 16);
    } else {
      // Three digits hold 18 bits; the shift lines them up as in a full group: "TWE=" gives
      // 0x13584, then 0x4D6100, so "Ma".
      v <<= 6;
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xFF);
    }
  }
  return out;
}

}  // namespace zelk
