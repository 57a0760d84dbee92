/*
 * Pins the JSON form of the protocol records. The first test compares EncodeJSON's output with
 * literal text, so a changed key, order or omission fails; the second gives DecodeJSON
 * hand-written text as well as the encoder's own output. Decoded records are compared whole
 * through ==, and wrong field types through the exact error message.
 */
#include "internal/protocol/records.h"

#include <gtest/gtest.h>

namespace zelk::protocol {
namespace {

// Keys follow field order; omitted fields disappear when empty, false or 0,
// and the others are written even when empty.
TEST(Records, EncodeInFieldOrderWithOmissions) {
  struct Case {
    std::string got, want;
  };
  StructuredError fullError{"invalid_action", "unknown action", "PROC", "FROB", {"status", "output"}, "id", {"id"}};
  RunConfig fullRun{"dev", "/p", "background", "dev", true, "npm", {"run", "dev"}};
  LogQueryFilter fullQuery{{"http"}, {"GET"}, "/api", {200, 404}, "5m", "2024-01-02T03:04:05Z", 10};
  // Records appear both sparse and full: the sparse ones show which keys are still written, the
  // full ones the key order. RunConfig{} keeps id, path and mode, while its raw, being false, is
  // left out.
  const Case cases[] = {
      {EncodeJSON(StructuredError{"not_found", "no such proxy", "", "", {}, "", {}}),
       R"({"code":"not_found","message":"no such proxy"})"},
      {EncodeJSON(StructuredError{}), R"({"code":"","message":""})"},
      {EncodeJSON(fullError),
       R"({"code":"invalid_action","message":"unknown action","command":"PROC","action":"FROB",)"
       R"("valid_actions":["status","output"],"param":"id","valid_params":["id"]})"},
      {EncodeJSON(RunConfig{}), R"({"id":"","path":"","mode":""})"},
      {EncodeJSON(fullRun),
       R"({"id":"dev","path":"/p","mode":"background","script_name":"dev","raw":true,"command":"npm",)"
       R"("args":["run","dev"]})"},
      {EncodeJSON(DirectoryFilter{}), "{}"},
      {EncodeJSON(DirectoryFilter{"/home/u/p", true}), R"({"directory":"/home/u/p","global":true})"},
      {EncodeJSON(ToastConfig{"info", "", "hello", 0}), R"({"type":"info","message":"hello"})"},
      {EncodeJSON(ToastConfig{"error", "Build", "failed", 5000}),
       R"({"type":"error","title":"Build","message":"failed","duration":5000})"},
      {EncodeJSON(LogQueryFilter{}), "{}"},
      {EncodeJSON(fullQuery),
       R"({"types":["http"],"methods":["GET"],"url_pattern":"/api","status_codes":[200,404],"since":"5m",)"
       R"("until":"2024-01-02T03:04:05Z","limit":10})"},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT line, so the trace tells which of them failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Decoding accepts any key order, ignores unknown keys, round-trips what the
// encoder wrote, and names the field whose value has the wrong type.
TEST(Records, DecodeFromPeers) {
  auto run = DecodeJSON<RunConfig>(R"({"args":["a b"],"raw":true,"id":"x","path":"/p","mode":"fg","extra":1})");
  ASSERT_TRUE(run) << run.error().Message();
  // script_name and command are absent from the input and stay empty strings.
  EXPECT_EQ(*run, (RunConfig{"x", "/p", "fg", "", true, "", {"a b"}}));

  // Methods, since and until are empty, so the encoder omits them; equality holds only if decoding
  // leaves them empty.
  LogQueryFilter query{{"http", "error"}, {}, "/x", {500}, "", "", 3};
  auto back = DecodeJSON<LogQueryFilter>(EncodeJSON(query));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, query);

  auto toast = DecodeJSON<ToastConfig>(R"({"type":"info","message":"m","duration":"5s"})");
  ASSERT_FALSE(toast);
  EXPECT_EQ(toast.error().Message(), "json: cannot unmarshal string into field duration of type integer");

  // A bad element is reported under its array's key, without its position.
  auto codes = DecodeJSON<LogQueryFilter>(R"({"status_codes":[200,"404"]})");
  ASSERT_FALSE(codes);
  EXPECT_EQ(codes.error().Message(), "json: cannot unmarshal string into field status_codes of type integer");

  auto filter = DecodeJSON<DirectoryFilter>("{}");
  ASSERT_TRUE(filter);
  EXPECT_EQ(*filter, DirectoryFilter{});
  // Text that is not JSON is an error, unlike {}, which gives the default record.
  EXPECT_FALSE(DecodeJSON<DirectoryFilter>("not json"));
}

}  // namespace
}  // namespace zelk::protocol
