#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// Encoding and decoding agree with the RFC 4648 test vectors.
TEST(Base64, RoundTripsRfcVectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, c.plain);
  }
}

// Bad characters, missing or misplaced padding and trailing bytes are refused,
// naming the offset of the first offending byte.
TEST(Base64, RejectsMalformedInput) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm*v", "illegal base64 data at input byte 2"},
      {"Zm9v\nYg==", "illegal base64 data at input byte 4"},
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg=x", "illegal base64 data at input byte 3"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), c.message);
  }
}

// Every byte value survives a round trip, for each length modulo three.
TEST(Base64, RoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t cut = 0; cut < 3; ++cut) {
    std::string data = all.substr(cut);
    auto decoded = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data);
  }
}

}  // namespace
}  // namespace zelk
