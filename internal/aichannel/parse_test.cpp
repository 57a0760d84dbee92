#include <gtest/gtest.h>

#include <sstream>

#include "internal/aichannel/aichannel.h"

namespace zelk::aichannel {
namespace {

// Each output form and its errors.
TEST(ParseResponse, Forms) {
  struct Case {
    std::string name, output, format;
    std::string result, session, err;
  };
  std::vector<Case> cases = {
      {"text is trimmed", "  hello\n", "text", "hello", "", ""},
      {"unknown format is text", " x ", "yaml", "x", "", ""},
      {"json", R"({"type":"result","result":"done","session_id":"s9","num_turns":2})", "json", "done", "s9", ""},
      {"json of white space", " \n\t", "json", "", "", "empty JSON response"},
      {"json broken", "{nope", "json", "", "", "failed to parse JSON response: invalid JSON"},
      {"json wrong type", R"({"result":5})", "json", "", "", "failed to parse JSON response"},
      {"stream empty", "\n", "stream-json", "", "", "empty stream-json response"},
      {"stream init and assistant text",
       "{\"type\":\"init\",\"session_id\":\"s1\"}\n"
       "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Hel\"}]}}\n"
       "not json\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\"},{\"type\":\"text\",\"text\":\"lo\"}]}}\n",
       "stream-json", "Hello", "s1", ""},
      {"stream result wins and takes the remembered session",
       "{\"type\":\"system\",\"session_id\":\"s2\"}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"draft\"}]}}\n"
       "{\"type\":\"result\",\"result\":\"first\"}\n"
       "{\"type\":\"result\",\"result\":\"final\",\"is_error\":true,\"subtype\":\"error_max_turns\"}\n",
       "stream-json", "final", "s2", ""},
      {"stream without result", "{\"type\":\"user\"}\n", "stream-json", "", "", "no result found in stream-json response"},
      {"stream line too long", "{\"type\":\"x\",\"pad\":\"" + std::string(70000, 'a') + "\"}\n", "stream-json", "", "",
       "error reading stream: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.output, c.format);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Result, c.result);
    EXPECT_EQ(r->SessionID, c.session);
  }
}

// The result line's fields all reach the Response.
TEST(ParseStreamJSONReader, ResultFields) {
  std::istringstream in(
      R"({"type":"result","subtype":"success","result":"ok","session_id":"s","total_cost_usd":0.25,)"
      R"("duration_ms":1200,"duration_api_ms":900,"num_turns":3,"is_error":false})");
  auto r = ParseStreamJSONReader(in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(EncodeJSON(*r),
            R"({"result":"ok","session_id":"s","total_cost_usd":0.25,"duration_ms":1200,"duration_api_ms":900,"num_turns":3,"subtype":"success"})");
}

// Whole sequences go, and nothing else: a bracketed-paste marker ends at its
// "~" and a character-set designation takes its final byte with it.
TEST(StripANSI, WholeSequencesOnly) {
  struct Case {
    std::string name, in, want;
  };
  std::vector<Case> cases = {
      {"colours and carriage return", "\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"bracketed paste", "\x1b[200~pasted text\x1b[201~ after", "pasted text after"},
      {"charset designation", "\x1b(Bplain", "plain"},
      {"private mode", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"OSC title with BEL", "\x1b]0;title\atext", "text"},
      {"OSC with ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"two-byte escape", "a\x1b=b\x1b>c", "abc"},
      {"lone escape at the end", "end\x1b", "end"},
      {"UTF-8 untouched", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      // An escape's final character is a whole UTF-8 sequence: its
      // continuation bytes must not be left behind as invalid text.
      {"escape before a UTF-8 character", "a\x1b\xc3\xa9" "b\x1b\xe2\x9c\x93" "c", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripANSI(c.in), c.want);
  }
}

// Output nested far deeper than the tool's is refused as it is read: the
// JSON form as invalid, a stream line (the last result here) as a line that
// does not parse.
TEST(ParseResponse, DeeplyNested) {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  auto json = ParseResponse(R"({"type":"result","result":"done","x":)" + deep + "}", "json");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Message(), "failed to parse JSON response: invalid JSON");
  // A line stays under the stream's line limit.
  const std::string line = R"({"type":"result","result":"deep","x":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  auto stream = ParseResponse("{\"type\":\"result\",\"result\":\"shallow\"}\n" + line + "\n", "stream-json");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(stream->Result, "shallow");
}

}  // namespace
}  // namespace zelk::aichannel
