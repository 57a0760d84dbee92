// The lenient reading of page frames: what each reader and page record makes
// of good values, values of the wrong type, numbers with fractions or out of
// range, and lists with items of the wrong type.
#include "internal/proxy/page_frames.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "internal/base/record.h"

namespace zelk::proxy {
namespace {

using json = nlohmann::json;

// Each frame goes through all four readers, so a row also shows what a value of one type gives the
// readers of the others: the text "3" is not parsed as a number, and true does not count as 1.
TEST(PageFrames, Readers) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* frame;
    int64_t int64;
    int integer;
    double number;
    std::string text;
  };
  // The integer columns part at the edges. FrameInt reads 9223372036854775807 as zero, where a
  // plain narrowing would give -1; but 18446744073709551615 wraps to -1 in 64 bits, and -1 fits an
  // int, so both columns hold it. The lowest int, -2147483648, is still in range. The last two
  // frames are a list and a string, so they have no member to read.
  const Case cases[] = {
      {R"({"v":3})", 3, 3, 3, ""},
      {R"({"v":3.9})", 3, 3, 3.9, ""},
      {R"({"v":-3.9})", -3, -3, -3.9, ""},
      {R"({"v":"3"})", 0, 0, 0, "3"},
      {R"({"v":true})", 0, 0, 0, ""},
      {R"({"v":null})", 0, 0, 0, ""},
      {R"({"v":[1]})", 0, 0, 0, ""},
      {R"({"v":1e300})", 0, 0, 1e300, ""},
      // An integer above the int64 range wraps, as it always has.
      {R"({"v":18446744073709551615})", -1, -1, 18446744073709551615.0, ""},
      {R"({"v":9223372036854775807})", kMax64, 0, 9223372036854775807.0, ""},
      {R"({"v":4294967296})", 4294967296, 0, 4294967296.0, ""},
      {R"({"v":-2147483648})", -2147483648, std::numeric_limits<int>::min(), -2147483648.0, ""},
      {R"({})", 0, 0, 0, ""},
      {R"([{"v":1}])", 0, 0, 0, ""},
      {R"("v")", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    json frame = json::parse(c.frame);
    EXPECT_EQ(FrameInt64(frame, "v"), c.int64);
    EXPECT_EQ(FrameInt(frame, "v"), c.integer);
    // Exact comparison works here because integers too long for a double are rounded alike on both
    // sides: 9223372036854775807 becomes 2^63 in the frame and in the table.
    EXPECT_EQ(FrameFloat(frame, "v"), c.number);
    EXPECT_EQ(FrameString(frame, "v"), c.text);
  }
}

// Durations come in milliseconds; one too long for nanoseconds reads as
// zero instead of wrapping to another duration.
TEST(PageFrames, Millis) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* frame;
    nanoseconds want;
  };
  // The limit is 9223372036854775807 ns. 9223372036854 ms is 9223372036854000000 ns and fits; one
  // millisecond more, in either direction, does not. The largest 64-bit value is a good integer by
  // itself, and only the scaling to nanoseconds puts it out of range.
  const Case cases[] = {
      {R"({"v":2.5})", milliseconds(2)},
      {R"({"v":-7})", milliseconds(-7)},
      {R"({"v":9223372036854})", milliseconds(9223372036854)},
      {R"({"v":9223372036855})", nanoseconds(0)},
      {R"({"v":-9223372036855})", nanoseconds(0)},
      {R"({"v":9223372036854775807})", nanoseconds(0)},
      {R"({"v":"3"})", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(FrameMillis(json::parse(c.frame), "v"), c.want);
  }
}

TEST(PageFrames, Objects) {
  // The frame must be a named value that outlives items, which holds pointers into it; parsing
  // inside the call would leave them dangling.
  json frame = json::parse(R"({"list":[{"a":1},1,"x",null,[],{"b":2}],"obj":{"a":1},"num":1})");
  auto items = FrameObjects(frame, "list");
  // Two of the six items are objects; the empty list and the null are dropped with the number and
  // the string. ASSERT stops the test on a wrong size, since the next lines index the result.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->dump(), R"({"a":1})");
  EXPECT_EQ(items[1]->dump(), R"({"b":2})");
  // An object where a list is expected yields nothing, neither itself nor its values.
  EXPECT_TRUE(FrameObjects(frame, "obj").empty());
  EXPECT_TRUE(FrameObjects(json::array(), "list").empty());
  ASSERT_NE(FrameObject(frame, "obj"), nullptr);
  EXPECT_EQ(FrameObject(frame, "list"), nullptr);
  EXPECT_EQ(FrameObjectOrNull(frame, "obj").dump(), R"({"a":1})");
  EXPECT_TRUE(FrameObjectOrNull(frame, "num").is_null());
  EXPECT_TRUE(FrameObjectOrNull(frame, "missing").is_null());
}

// The record as the traffic log writes it, without the fields the caller
// sets (id, timestamp, url). An attachment's data is not the page's to set.
template <typename R>
std::string pageFields(const R& record) {
  auto j = ToJson(record);
  j.erase("id");
  j.erase("timestamp");
  j.erase("url");
  return j.dump();
}

// A capture as the traffic log writes it, with the page's own id.
template <typename R>
std::string captureFields(const R& record) {
  auto j = ToJson(record);
  j.erase("timestamp");
  j.erase("url");
  return j.dump();
}

TEST(PageFrames, Records) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert to it.
    std::string (*parse)(const json&);
    const char* frame;
    // Compared as exact text, so it pins the field order and which empty fields are left out. A
    // target that is not an object is still written with an empty selector and tag, while such a
    // position, key or data disappears.
    const char* want;
  };
  // Modifier keys count only when they are the boolean true: "ctrl":"yes" and "alt":1 are both
  // left out. Coordinates are cut toward zero, -1.9 to -1, and 3e10 is too large for the field, so
  // it gives 0.
  auto interaction = [](const json& j) { return pageFields(ParseInteractionEvent(j)); };
  // A "removed" that is an object instead of a list counts as absent, and the numeric target id 7
  // is dropped because it is not a string.
  auto mutation = [](const json& j) { return pageFields(ParseMutationEvent(j)); };
  // The fields are read under "payload" alone: a "message" beside it is ignored, so the row with
  // "top" gives an empty message.
  auto panel = [](const json& j) { return pageFields(ParsePanelMessage(j)); };
  auto error = [](const json& j) { return pageFields(ParseFrontendError(j)); };
  // The typed fields are read leniently while custom keeps the data as sent:
  // "dom_content_loaded":"3" is missing from the fields but still stands in custom. The resource
  // "x" is skipped, whereas {"name":7} is an object and stays, with an empty name. The keys in
  // custom come out sorted because nlohmann::json stores them so.
  auto performance = [](const json& j) { return pageFields(ParsePerformanceMetric(j)); };
  // A ScreenshotFrame has no id, timestamp or url, so there is nothing to take out before the
  // comparison.
  auto screenshot = [](const json& j) { return ToJson(ParseScreenshotFrame(j)).dump(); };
  auto area = [](const json& j) { return captureFields(ParseScreenshotCapture(j)); };
  // Two ids meet here: the frame's own id names the capture, and the id inside its data becomes
  // element_id, left out when null. The rect keeps fractions (1.5 stays 1.5), while a screenshot
  // capture's area is cut to integers (1.9 gives 1).
  auto element = [](const json& j) { return captureFields(ParseElementCapture(j)); };
  // The summary uses the truncated count: elementCount 4.2 gives 4 and "Sketch with 4 elements";
  // with no count it says 0.
  auto sketch = [](const json& j) { return captureFields(ParseSketchCapture(j)); };
  const Case cases[] = {
      {"interaction", interaction,
       R"({"event_type":"click","target":{"selector":"#b","tag":"button","id":"b","text":"Go","classes":["x","y"],)"
       R"("attributes":{"href":"/"}},"position":{"client_x":1,"client_y":2,"page_x":3,"page_y":4},)"
       R"("key":{"key":"a","code":"KeyA","ctrl":true,"alt":true,"shift":true,"meta":true},"value":"v","data":{"k":1}})",
       R"({"event_type":"click","target":{"selector":"#b","tag":"button","id":"b","classes":["x","y"],"text":"Go",)"
       R"("attributes":{"href":"/"}},"position":{"client_x":1,"client_y":2,"page_x":3,"page_y":4},)"
       R"("key":{"key":"a","code":"KeyA","ctrl":true,"alt":true,"shift":true,"meta":true},"value":"v","data":{"k":1}})"},
      {"interaction, wrong types", interaction,
       R"({"event_type":5,"target":{"tag":["x"],"classes":["x",1,null,"y"],"attributes":{"a":"1","b":2}},)"
       R"("position":{"client_x":1.9,"client_y":-1.9,"page_x":"3","page_y":3e10},)"
       R"("key":{"key":"a","ctrl":"yes","alt":1},"value":null,"data":[1]})",
       R"({"event_type":"","target":{"selector":"","tag":"","classes":["x","y"],"attributes":{"a":"1"}},)"
       R"("position":{"client_x":1,"client_y":-1,"page_x":0,"page_y":0},"key":{"key":"a","code":""}})"},
      {"interaction, parts not objects", interaction, R"({"target":"x","position":[1],"key":null,"data":"d"})",
       R"({"event_type":"","target":{"selector":"","tag":""}})"},
      {"mutation", mutation,
       R"({"mutation_type":"added","target":{"selector":"#a","tag":"div","id":7},)"
       R"("added":[{"tag":"p","html":"<p>"},"junk",{"selector":"s","tag":"i","id":"n"}],"removed":{"tag":"x"},)"
       R"("attribute":{"name":"class","old_value":1,"new_value":"b"}})",
       R"({"mutation_type":"added","target":{"selector":"#a","tag":"div"},)"
       R"("added":[{"tag":"p","html":"<p>"},{"selector":"s","tag":"i","id":"n"}],)"
       R"("attribute":{"name":"class","new_value":"b"}})"},
      {"mutation, parts not objects", mutation, R"({"target":[],"added":"x","attribute":"y"})",
       R"({"mutation_type":"","target":{"selector":"","tag":""}})"},
      {"panel", panel,
       R"({"payload":{"message":"hi","attachments":[{"type":"element","selector":"#a","tag":"div","id":"a",)"
       R"("classes":"c d","text":"t","area":{"x":1.5,"y":2,"width":"3","height":4,"data":"d"},"data":{"k":1}},7],)"
       R"("request_notification":true}})",
       R"({"message":"hi","attachments":[{"type":"element","selector":"#a","tag":"div","id":"a","classes":"c d",)"
       R"("text":"t","area":{"x":1,"y":2,"width":0,"height":4,"data":"d"}}],"request_notification":true})"},
      // The Notify box: only a true boolean asks for the note.
      {"panel, notification not a boolean", panel, R"({"payload":{"message":"hi","request_notification":"yes"}})",
       R"({"message":"hi"})"},
      {"panel, payload not an object", panel, R"({"payload":"x","message":"top"})", R"({"message":""})"},
      {"panel, not an object", panel, R"([1])", R"({"message":""})"},
      {"error", error,
       R"({"message":"boom","source":"a.js","lineno":3.7,"colno":"4","error":"E","stack":["s"],"id":"x"})",
       R"({"message":"boom","source":"a.js","lineno":3,"error":"E"})"},
      {"performance", performance,
       R"({"navigation_start":1.5,"load_event_end":9e18,"dom_content_loaded":"3","first_paint":4,)"
       R"("resources":[{"name":"a.css","duration":2.9,"size":10},"x",{"name":7}]})",
       R"({"navigation_start":1,"load_event_end":9000000000000000000,"first_paint":4,)"
       R"("resources":[{"name":"a.css","duration":2,"size":10},{"name":"","duration":0}],)"
       R"("custom":{"dom_content_loaded":"3","first_paint":4,"load_event_end":9e+18,"navigation_start":1.5,)"
       R"("resources":[{"duration":2.9,"name":"a.css","size":10},"x",{"name":7}]}})"},
      {"performance, not an object", performance, R"([1])", R"({})"},
      {"screenshot", screenshot,
       R"({"name":"n","data":"data:image/png;base64,AA==","selector":5,"width":10.5,"height":"2","format":"png"})",
       R"({"name":"n","data":"data:image/png;base64,AA==","selector":"","width":10,"height":0,"format":"png"})"},
      {"screenshot capture", area,
       R"({"id":"ctx_1","data":{"summary":"s","area":{"x":1.9,"y":2,"width":300,"height":"200"}}})",
       R"({"id":"ctx_1","summary":"s","area":{"x":1,"y":2,"width":300,"height":0}})"},
      {"screenshot capture, data not an object", area, R"({"id":"ctx_1","data":"x","summary":"top"})",
       R"({"id":"ctx_1","summary":"","area":{"x":0,"y":0,"width":0,"height":0}})"},
      {"element capture", element,
       R"({"id":"ctx_2","data":{"summary":"s","selector":"#a","tag":"div","id":"a","text":"t","classes":"c",)"
       R"("rect":{"x":1.5,"y":2,"width":3,"height":"4"}}})",
       R"({"id":"ctx_2","summary":"s","selector":"#a","tag":"div","element_id":"a","classes":"c","text":"t",)"
       R"("rect":{"x":1.5,"y":2.0,"width":3.0,"height":0.0}})"},
      {"element capture, no element id", element, R"({"id":"ctx_2","data":{"id":null,"rect":[1]}})",
       R"({"id":"ctx_2","summary":"","selector":"","tag":"","rect":{"x":0.0,"y":0.0,"width":0.0,"height":0.0}})"},
      {"sketch capture", sketch,
       R"({"id":"ctx_3","data":{"elementCount":4.2,"image":"data:x","sketch":{"version":1}}})",
       R"({"id":"ctx_3","summary":"Sketch with 4 elements","element_count":4,"sketch":{"version":1},)"
       R"("image_data":"data:x"})"},
      {"sketch capture, sketch not an object", sketch, R"({"id":7,"data":{"sketch":[1],"image":1}})",
       R"({"id":"","summary":"Sketch with 0 elements","element_count":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(json::parse(c.frame)), c.want);
  }
  // The time is the proxy's, whatever the page says.
  EXPECT_EQ(ParseInteractionEvent(json{{"timestamp", "2024-05-01T00:00:00Z"}}).Timestamp, Time{});
  // Timestamps need these direct checks because pageFields erases them, so the table above cannot
  // show a parser that sets one.
  EXPECT_EQ(ParseMutationEvent(json{{"timestamp", "2024-05-01T00:00:00Z"}}).Timestamp, Time{});
}

}  // namespace
}  // namespace zelk::proxy
