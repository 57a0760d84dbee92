#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// Invalid sequences become U+FFFD one byte at a time; valid ones of every
// length pass through.
TEST(UTF8, ValidUTF8ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  };
  const std::string r(kUTF8Replacement);
  const Case cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF" "x", r + "x"},
      {"\xC0\xAF", r + r},                 // overlong '/'
      {"\xE0\x80\xAF", r + r + r},         // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"\xE2\x82", r + r},                 // cut short
      {"\xC3", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

TEST(UTF8, EncodeUTF8) {
  EXPECT_EQ(EncodeUTF8(0x41), "A");
  EXPECT_EQ(EncodeUTF8(0xC9), "\xC3\x89");
  EXPECT_EQ(EncodeUTF8(0x178), "\xC5\xB8");
  EXPECT_EQ(EncodeUTF8(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeUTF8(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(EncodeUTF8(0xD800), kUTF8Replacement);
  EXPECT_EQ(EncodeUTF8(0x110000), kUTF8Replacement);
}

}  // namespace
}  // namespace zelk
