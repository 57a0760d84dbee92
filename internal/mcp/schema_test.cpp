/*
 * Tests the two halves that must agree: the schema derived from a record's field table, and the
 * validator that applies it. Sample gathers the kinds of field a record can hold here, and its
 * derived schema serves three ways: compared with a handwritten one, applied to encoded records,
 * and applied to JSON texts that each break one rule. Type lists are tested on a schema written by
 * hand.
 */
#include "internal/mcp/schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace zelk::mcp {
namespace {

using ojson = nlohmann::ordered_json;

// Used both as a single member and as a list element of Sample. Its one field is not omitted when
// empty, so the schema requires "total" and an empty object in "history" is refused.
struct Stats {
  int64_t Total = 0;
  static constexpr auto kFields = std::make_tuple(Field("total", &Stats::Total));
};

// Only "action" lacks kOmitEmpty, so it alone ends up in "required". The order of kFields is also
// the order of the properties in the schema.
struct Sample {
  std::string Action;
  int Port = 0;
  bool Force = false;
  double Ratio = 0;
  std::vector<int> Codes;
  std::map<std::string, std::string> Meta;
  Stats Nested;
  std::vector<Stats> History;
  // Free-form JSON yields the empty schema {}, which has no "type" to check, so a mixed list such
  // as [1,"a"] passes.
  nlohmann::json Data;
  static constexpr auto kFields = std::make_tuple(
      Field("action", &Sample::Action, false, "Action: start, stop"), Field("port", &Sample::Port, kOmitEmpty, "Port"),
      Field("force", &Sample::Force, kOmitEmpty), Field("ratio", &Sample::Ratio, kOmitEmpty),
      Field("codes", &Sample::Codes, kOmitEmpty, "Status codes"), Field("meta", &Sample::Meta, kOmitEmpty),
      Field("nested", &Sample::Nested, kOmitEmpty), Field("history", &Sample::History, kOmitEmpty),
      Field("data", &Sample::Data, kOmitEmpty));
};

struct AllOptional {
  std::string Path;
  static constexpr auto kFields = std::make_tuple(Field("path", &AllOptional::Path, kOmitEmpty));
};

// The schema lists the fields in order with their JSON types and
// descriptions, requires exactly the fields that are never omitted, and
// forbids other keys at every level.
TEST(JsonSchema, FromFieldTable) {
  auto stats = R"({"type":"object","properties":{"total":{"type":"integer"}},"required":["total"],
                   "additionalProperties":false})";
  auto want = ojson::parse(R"({"type":"object","properties":{
      "action":{"type":"string","description":"Action: start, stop"},
      "port":{"type":"integer","description":"Port"},
      "force":{"type":"boolean"},
      "ratio":{"type":"number"},
      "codes":{"type":"array","items":{"type":"integer"},"description":"Status codes"},
      "meta":{"type":"object","additionalProperties":{"type":"string"}},
      "nested":)" + std::string(stats) + R"(,
      "history":{"type":"array","items":)" + stats + R"(},
      "data":{}},
    "required":["action"],"additionalProperties":false})");
  // Comparing the text makes key order count: ordered_json keeps the order of insertion and
  // parsing, so moving a field in kFields without moving it in the expected text fails here.
  EXPECT_EQ(JsonSchema<Sample>().dump(), want.dump());
  // An all-optional record has no "required" list at all.
  EXPECT_FALSE(JsonSchema<AllOptional>().contains("required"));
}

// Whatever a record encodes to passes its own schema, empty or full.
TEST(JsonSchema, EncodedRecordsPass) {
  // Gives every field a non-empty value, so the encoded form exercises the whole schema; the
  // default Sample beside it covers the form with the optional fields left empty.
  Sample full{"start", 8080, true, 0.5, {200}, {{"k", "v"}}, {3}, {{1}, {2}}, {{"x", 1}}};
  for (const auto& s : {Sample{}, full}) {
    auto r = ValidateJson(JsonSchema<Sample>(), ToJson(s));
    EXPECT_TRUE(r) << r.error().Message();
  }
}

// Each violation is refused with a message naming the field by its path.
TEST(ValidateJson, NamesTheOffendingField) {
  struct Case {
    const char* value;
    const char* error;  // empty: valid
  };
  // Each refused value breaks a single rule, so the expected text does not depend on the order of
  // the checks. For the second element of "history", the path grows from "history" to "history[1]"
  // and then to "history[1].total", the field that is missing there.
  const Case cases[] = {
      {R"({"action":"x"})", ""},
      {R"({"action":"x","port":3.0,"ratio":1,"data":[1,"a"],"meta":{}})", ""},
      {R"({"action":"x","port":"80"})", R"(field "port": expected integer, got string)"},
      {R"({"action":"x","port":1.5})", R"(field "port": expected integer, got number)"},
      {R"({"action":"x","port":null})", R"(field "port": expected integer, got null)"},
      {R"({"action":"x","force":"yes"})", R"(field "force": expected boolean, got string)"},
      {R"({"action":"x","codes":[200,"404"]})", R"(field "codes[1]": expected integer, got string)"},
      {R"({"action":"x","meta":{"k":1}})", R"(field "meta.k": expected string, got integer)"},
      {R"({"action":"x","nested":{"total":1,"extra":true}})", R"(unknown field "nested.extra")"},
      {R"({"action":"x","history":[{"total":1},{}]})", R"(missing required field "history[1].total")"},
      {R"({"action":"x","foo":1})", R"(unknown field "foo")"},
      {R"({"port":1})", R"(missing required field "action")"},
      {R"([])", "expected object, got array"},
  };
  auto schema = JsonSchema<Sample>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ValidateJson(schema, nlohmann::json::parse(c.value));
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Ends the whole test if the value was accepted, because error() may only be read from a
      // failed result; the remaining cases then do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A list of types admits each of them and names all of them when refused.
TEST(ValidateJson, TypeLists) {
  auto schema = ojson::parse(R"({"type":["object","null"]})");
  EXPECT_TRUE(ValidateJson(schema, nlohmann::json(nullptr)));
  EXPECT_TRUE(ValidateJson(schema, nlohmann::json::object()));
  auto r = ValidateJson(schema, nlohmann::json(3));
  ASSERT_FALSE(r);
  // The names appear in the order of the list, and with an empty path the message has no "field"
  // prefix.
  EXPECT_EQ(r.error().Message(), "expected object or null, got integer");
}

}  // namespace
}  // namespace zelk::mcp
