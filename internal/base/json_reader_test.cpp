#include "internal/base/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace zelk {
namespace {

std::string nested(int depth, std::string_view open = "[", std::string_view close = "]", std::string_view inner = "") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// Depth counts arrays and objects outside strings, up to the end of the
// first value; the bound itself is accepted.
TEST(JSONDepth, CountsNestingOutsideStrings) {
  struct Case {
    std::string name, text;
    int maxDepth;
    bool tooDeep;
  };
  const std::string deepString = "\"" + std::string(500, '[') + "\"";
  const Case cases[] = {
      {"at the bound", nested(4), 4, false},
      {"one over", nested(5), 4, true},
      {"objects", nested(4, "{\"a\":", "}", "1"), 4, false},
      {"objects one over", nested(5, "{\"a\":", "}", "1"), 4, true},
      {"mixed", "{\"a\":[{\"b\":[1]}]}", 4, false},
      {"mixed one over", "{\"a\":[{\"b\":[[1]]}]}", 4, true},
      {"siblings do not add up", "[[1],[2],{\"a\":[3]},[[4]]]", 3, false},
      {"brackets in strings", "[" + deepString + ",{" + deepString + ":" + deepString + "}]", 2, false},
      {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, false},
      {"escaped backslash ends before the quote", "[\"\\\\\",[[[1]]]]", 3, true},
      {"escaped backslash at the bound", "[\"\\\\\",[[1]]]", 3, false},
      {"unicode escapes and UTF-8", "[\"\\u005b\xE2\x80\x9C[\",[1]]", 2, false},
      {"whitespace", " [ [\n[ ] ] ]\t", 2, true},
      {"after the first value ends", "[1] " + nested(50), 2, false},
      {"scalar", "\"x\"", 0, false},
      {"empty", "", 0, false},
      {"unterminated string", "[\"[[[[", 1, false},
      {"unbalanced closers", "]]]" + nested(5), 2, false},
      {"huge", nested(300000), kMaxJSONDepth, true},
      {"huge inside an object", "{\"data\":{\"x\":" + nested(300000) + "}}", kMaxJSONDepth, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONNestedTooDeep(c.text, c.maxDepth), c.tooDeep);
  }
}

// Both readers refuse deep text before building anything (a value this deep
// would overflow the stack when copied), and otherwise parse as the library
// does: the strict one with its complaint, the lenient one to a discarded
// value.
TEST(JSONDepth, BoundedReaders) {
  const std::string deep = "{\"data\":" + nested(300000) + "}";
  auto strict = ParseJSONBounded(deep);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(Is(strict.error(), ErrJSONTooDeep));
  EXPECT_EQ(strict.error().Message(), "nested deeper than 128 levels");
  EXPECT_TRUE(ParseJSONLenient(deep).is_discarded());
  EXPECT_TRUE(ParseJSONLenient<nlohmann::ordered_json>(deep).is_discarded());

  auto atBound = ParseJSONBounded(nested(kMaxJSONDepth));
  ASSERT_TRUE(atBound) << atBound.error().Message();
  nlohmann::json copy = *atBound;  // copies are safe at this depth
  EXPECT_EQ(copy, *atBound);
  EXPECT_FALSE(ParseJSONBounded(nested(kMaxJSONDepth + 1)));
  EXPECT_EQ(ParseJSONBounded(nested(10), 9).error().Message(), "nested deeper than 9 levels");

  auto ordered = ParseJSONBounded<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "b");

  auto bad = ParseJSONBounded("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrJSONTooDeep));
  EXPECT_EQ(bad.error().Message().rfind("[json.exception.parse_error.101] parse error", 0), 0u) << bad.error().Message();
  EXPECT_TRUE(ParseJSONLenient("{\"a\":").is_discarded());
  EXPECT_FALSE(ParseJSONBounded("[1] [2]"));  // one document only
  EXPECT_EQ(ParseJSONLenient("[1,{\"a\":null}]"), nlohmann::json::parse("[1,{\"a\":null}]"));
}

// The deepest nesting the parser meets in a text it accepts, or -1.
int parsedDepth(const std::string& text) {
  using J = nlohmann::json;
  struct Sax : nlohmann::json_sax<J> {
    int depth = 0, deepest = 0;
    bool open() {
      deepest = std::max(deepest, ++depth);
      return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } sax;
  return J::sax_parse(text, &sax) ? sax.deepest : -1;
}

// Against the parser itself: for every text it accepts, the scan measures
// the depth of what it built. Random documents whose strings are full of
// brackets, quotes and escapes, and random short texts over the same bytes,
// hit the cases a table misses.
TEST(JSONDepth, AgreesWithTheParser) {
  std::mt19937 rng(12345);
  auto chance = [&](unsigned n) { return rng() % n == 0; };
  auto space = [&] { return chance(4) ? std::string(" \n\t\r").substr(rng() % 4, 1) : std::string(); };
  auto string = [&] {
    std::string out = "\"";
    for (int i = rng() % 5; i > 0; --i) {
      const char* pieces[] = {"[", "]", "{", "}", "\\\"", "\\\\", "\\u005b", "a", "\xE2\x80\x9C"};
      out += pieces[rng() % std::size(pieces)];
    }
    return out + "\"";
  };
  std::function<std::string(int)> value = [&](int budget) -> std::string {
    switch (budget > 0 ? rng() % 4 : rng() % 2) {
      case 0: return "1";
      case 1: return string();
      case 2: {
        std::string out = "[";
        for (int i = rng() % 3; i > 0; --i) out += space() + value(budget - 1) + space() + (i > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = rng() % 3; i > 0; --i)
          out += space() + string() + ":" + value(budget - 1) + space() + (i > 1 ? "," : "");
        return out + "}";
      }
    }
  };
  const std::string alphabet = "[[]]{}\"\"\\:,1 a";
  int parsed = 0;
  for (int n = 0; n < 100000; ++n) {
    std::string text;
    if (n % 2 == 0) {
      text = space() + value(static_cast<int>(rng() % 8)) + space();
    } else {
      for (int i = 1 + rng() % 16; i > 0; --i) text += alphabet[rng() % alphabet.size()];
    }
    int depth = parsedDepth(text);
    if (depth < 0) continue;
    ++parsed;
    for (int bound : {0, 1, 2, 3, 5}) {
      ASSERT_EQ(JSONNestedTooDeep(text, bound), depth > bound) << "bound " << bound << ": " << text;
    }
  }
  EXPECT_GT(parsed, 50000);
}

}  // namespace
}  // namespace zelk
