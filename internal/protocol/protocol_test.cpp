#include "internal/protocol/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace zelk::protocol {
namespace {

using Args = std::vector<std::string>;

// A byte source over fixed text that hands out at most `step` bytes a read.
ByteSource sourceOf(std::string text, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), step, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({step, len, text.size() - *pos});
    text.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Commands parse into verb, sub-verb, arguments and data: case, white space
// and the sub-verb position as the daemon expects them.
TEST(ParseCommandMessage, ParsesWellFormedCommands) {
  struct Case {
    std::string message;
    Command want;
  };
  const Case cases[] = {
      {"PING", {"PING", "", {}, ""}},
      {"ping", {"PING", "", {}, ""}},
      {"PROC STATUS dev", {"PROC", "STATUS", {"dev"}, ""}},
      {"proc status Dev", {"PROC", "STATUS", {"Dev"}, ""}},
      {"Proc Cleanup-Port 3000", {"PROC", "CLEANUP-PORT", {"3000"}, ""}},
      // A second word that spells a sub-verb is one, whatever the verb.
      {"RUN status . background npm", {"RUN", "STATUS", {".", "background", "npm"}, ""}},
      {"RUN dev . background npm run dev", {"RUN", "", {"dev", ".", "background", "npm", "run", "dev"}, ""}},
      // A sub-verb word in third position is an ordinary argument.
      {"PROC OUTPUT dev stop list", {"PROC", "OUTPUT", {"dev", "stop", "list"}, ""}},
      {"INFO extra Words", {"INFO", "", {"extra", "Words"}, ""}},
      {"PROXY\tEXEC   web", {"PROXY", "EXEC", {"web"}, ""}},
      {" \r\n\tPING \n", {"PING", "", {}, ""}},
      {"\xC2\xA0PROC\xE2\x80\x83STATUS\xE3\x80\x80" "dev\xC2\x85", {"PROC", "STATUS", {"dev"}, ""}},
      {"OVERLAY ACTIVITY true web api", {"OVERLAY", "ACTIVITY", {"true", "web", "api"}, ""}},
      {"PROXY EXEC web -- 4\nYWJj", {"PROXY", "EXEC", {"web"}, "abc"}},
      {"PROXY EXEC web -- 4\nYWJj \n\t", {"PROXY", "EXEC", {"web"}, "abc"}},
      {"PROXY EXEC web --  4 \nYWJj", {"PROXY", "EXEC", {"web"}, "abc"}},
      {"RUN-JSON -- 12\neyJhIjoxfQ==", {"RUN-JSON", "", {}, "{\"a\":1}"}},
      // A zero-length payload is the length alone once the line feed is trimmed.
      {"PROXY EXEC web -- 0\n", {"PROXY", "EXEC", {"web"}, ""}},
      {"PROC LIST -- 0", {"PROC", "LIST", {}, ""}},
      // A hyphen pair not framed by spaces is an ordinary word.
      {"DETECT --\t/tmp/x", {"DETECT", "", {"--", "/tmp/x"}, ""}},
      {"DETECT a--b", {"DETECT", "", {"a--b"}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.message));
    auto got = ParseCommandMessage(c.message);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Verb, c.want.Verb);
    EXPECT_EQ(got->SubVerb, c.want.SubVerb);
    EXPECT_EQ(got->Args, c.want.Args);
    EXPECT_EQ(got->Data, c.want.Data);
  }
}

// Every failure names what was wrong, in the words the daemon sends back.
TEST(ParseCommandMessage, ReportsErrors) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty command"},
      {" \n\t\xE2\x80\xA8", "empty command"},
      {"{\"verb\":\"PING\"}", "json_instead_of_command"},
      {"  [1,2]", "json_instead_of_command"},
      {"FOO bar", "unknown_command:FOO"},
      {"foo", "unknown_command:FOO"},
      {"PINGPONG", "unknown_command:PINGPONG"},
      {"PROXY EXEC web --", "data marker present but no data length"},
      {"PROXY EXEC web --  \n", "data marker present but no data length"},
      {"PROXY EXEC web -- 4", "failed to parse data: data length without data content (missing newline)"},
      {"PROXY EXEC web -- 00", "failed to parse data: data length without data content (missing newline)"},
      {"PROXY EXEC web -- abc\nYWJj",
       "failed to parse data: invalid data length \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"PROXY EXEC web -- \nYWJj",
       "failed to parse data: invalid data length \"\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"PROXY EXEC web -- 4x\tz\nYWJj",
       "failed to parse data: invalid data length \"4x\\tz\": strconv.Atoi: parsing \"4x\\tz\": invalid syntax"},
      {"PROXY EXEC web -- 99999999999999999999\nYWJj",
       "failed to parse data: invalid data length \"99999999999999999999\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"PROXY EXEC web -- 5\nYWJj", "failed to parse data: data length mismatch: expected 5, got 4"},
      {"PROXY EXEC web -- 3\nYWJj", "failed to parse data: data length mismatch: expected 3, got 4"},
      {"PROXY EXEC web -- -4\nYWJj", "failed to parse data: data length mismatch: expected -4, got 4"},
      {"PROXY EXEC web -- 4\nYW*j",
       "failed to parse data: invalid base64 data: illegal base64 data at input byte 2"},
      {"PROXY EXEC web -- 3\nYWJ", "failed to parse data: invalid base64 data: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.message));
    auto got = ParseCommandMessage(c.message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The sentinel errors are recognisable, and the unknown verb can be read back.
TEST(ParseCommandMessage, ErrorsKeepTheirIdentity) {
  auto unknown = ParseCommandMessage("frob x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownCommand));
  EXPECT_EQ(UnknownCommandVerb(unknown.error()), "FROB");
  EXPECT_EQ(UnknownCommandVerb(Error("unknown_command:FROB")), std::nullopt);
  EXPECT_EQ(UnknownCommandError("X").Message(), "unknown_command:X");

  auto json = ParseCommandMessage("{}");
  ASSERT_FALSE(json);
  EXPECT_TRUE(Is(json.error(), ErrJSONInsteadOfCommand));

  // "%w" semantics: the cause stays attached to the wrapping text.
  auto mismatch = ParseCommandMessage("PROXY EXEC web -- 5\nYWJj");
  ASSERT_FALSE(mismatch);
  ASSERT_NE(mismatch.error().Cause(), nullptr);
  EXPECT_EQ(mismatch.error().Cause()->Message(), "data length mismatch: expected 5, got 4");
}

// The verbs are the eleven the daemon serves, in their documented order.
TEST(ValidVerbs, ListsTheElevenVerbsInOrder) {
  EXPECT_EQ(ValidVerbs(), (Args{"RUN", "RUN-JSON", "PROC", "PROXY", "PROXYLOG", "CURRENTPAGE", "DETECT", "OVERLAY",
                                "PING", "INFO", "SHUTDOWN"}));
  EXPECT_EQ(SubVerbs().size(), 14u);
}

// FormatCommand writes the exact bytes peers expect.
TEST(FormatCommand, WritesExactBytes) {
  EXPECT_EQ(FormatCommand({"PING", "", {}, ""}), "PING;;");
  EXPECT_EQ(FormatCommand({"PROC", "STATUS", {"dev"}, ""}), "PROC STATUS dev;;");
  EXPECT_EQ(FormatCommand({"PROXY", "EXEC", {"web"}, "abc"}), "PROXY EXEC web -- 4\nYWJj;;");
  EXPECT_EQ(FormatCommand({"RUN", "", {"a", "b"}, ""}), "RUN a b;;");
}

// Whatever the data holds, a formatted command parses back to itself.
TEST(FormatCommand, RoundTripsThroughTheParser) {
  const Command cases[] = {
      {"PING", "", {}, ""},
      {"PROC", "OUTPUT", {"dev", "error", "warn"}, ""},
      {"RUN", "", {"dev", "/home/u/p", "background", "npm", "run", "dev"}, ""},
      {"PROXY", "EXEC", {"web"}, "document.title = 'a;; -- b'\n"},
      {"RUN-JSON", "", {}, "{\"id\":\"dev\",\"path\":\".\"}"},
      {"PROXY", "START", {"web", "http://localhost:3000", "8080"}, allBytes()},
      {"PROXY", "TOAST", {"web"}, std::string(1, '\0')},
      {"PROXYLOG", "QUERY", {"web"}, std::string(3000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Verb + " " + c.SubVerb);
    std::string wire = FormatCommand(c);
    ASSERT_TRUE(wire.ends_with(";;"));
    EXPECT_EQ(wire.find(";;"), wire.size() - 2) << "terminator inside the message";
    auto got = ParseCommandMessage(std::string_view(wire).substr(0, wire.size() - 2));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c);
  }
}

// Responses parse by type; OK and ERR text is cut at a data marker.
TEST(ParseResponseMessage, ParsesEachType) {
  struct Case {
    std::string message;
    Response want;
  };
  const Case cases[] = {
      {"OK", {"OK", "", "", ""}},
      {"ok done", {"OK", "done", "", ""}},
      {"OK proxy web stopped", {"OK", "proxy web stopped", "", ""}},
      {"OK  two  spaces", {"OK", " two  spaces", "", ""}},
      {"OK stopped -- and more", {"OK", "stopped", "", ""}},
      {"ERR not_found process dev not found", {"ERR", "process dev not found", "not_found", ""}},
      {"ERR invalid_args ", {"ERR", "", "invalid_args", ""}},
      {"ERR", {"ERR", "", "", ""}},
      {"ERR internal  x", {"ERR", " x", "internal", ""}},
      {"ERR timeout took too long -- really", {"ERR", "took too long", "timeout", ""}},
      {"PONG", {"PONG", "", "", ""}},
      {"pong", {"PONG", "", "", ""}},
      {"\nEND\n", {"END", "", "", ""}},
      {"END -- 4\nYWJj", {"END", "", "", ""}},
      {"JSON -- 12\neyJhIjoxfQ==", {"JSON", "", "", "{\"a\":1}"}},
      {"DATA -- 4\nYWJj", {"DATA", "", "", "abc"}},
      {"chunk -- 4\nYWJj", {"CHUNK", "", "", "abc"}},
      {"CHUNK -- 0\n", {"CHUNK", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.message));
    auto got = ParseResponseMessage(c.message);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseResponseMessage, ReportsErrors) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty response"},
      {" \r\n", "empty response"},
      {"JSON", "JSON response requires data"},
      {"chunk some text", "CHUNK response requires data"},
      {"DATA -- 5\nYWJj", "failed to parse DATA data: data length mismatch: expected 5, got 4"},
      {"JSON -- 4", "failed to parse JSON data: data length without data content (missing newline)"},
      {"CHUNK -- x\n", "failed to parse CHUNK data: data length without data content (missing newline)"},
      {"CHUNK -- x\nYWJj",
       "failed to parse CHUNK data: invalid data length \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"WAT", "unknown response type: WAT"},
      {"huh what now", "unknown response type: HUH"},
      {"OK\tfine", "unknown response type: OK\tFINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.message));
    auto got = ParseResponseMessage(c.message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The response formatters write the exact bytes, and they parse back.
TEST(FormatResponse, WritesExactBytesThatParseBack) {
  struct Case {
    std::string wire;
    std::string want;
    Response parsed;
  };
  const Case cases[] = {
      {FormatOK(""), "OK;;", {"OK", "", "", ""}},
      {FormatOK("proxy stopped"), "OK proxy stopped;;", {"OK", "proxy stopped", "", ""}},
      {FormatErr("not_found", "no such process"), "ERR not_found no such process;;",
       {"ERR", "no such process", "not_found", ""}},
      {FormatErr("internal", ""), "ERR internal ;;", {"ERR", "", "internal", ""}},
      {FormatPong(), "PONG;;", {"PONG", "", "", ""}},
      {FormatEnd(), "END;;", {"END", "", "", ""}},
      {FormatJSON("abc"), "JSON -- 4\nYWJj;;", {"JSON", "", "", "abc"}},
      {FormatData("ab"), "DATA -- 4\nYWI=;;", {"DATA", "", "", "ab"}},
      {FormatChunk("a"), "CHUNK -- 4\nYQ==;;", {"CHUNK", "", "", "a"}},
      {FormatChunk(""), "CHUNK -- 0\n;;", {"CHUNK", "", "", ""}},
      {FormatData(allBytes()), "DATA -- 344\n" + Base64Encode(allBytes()) + ";;", {"DATA", "", "", allBytes()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.want));
    EXPECT_EQ(c.wire, c.want);
    auto got = ParseResponseMessage(std::string_view(c.wire).substr(0, c.wire.size() - 2));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.parsed);
  }
}

// A message ends at the first ";;" after its start, however the bytes arrive.
TEST(MessageBuffer, FramesAtTheFirstTerminator) {
  struct Case {
    std::string stream;
    std::vector<std::string> messages;
    bool partial;
  };
  const Case cases[] = {
      {"PING;;", {"PING"}, false},
      {"PING;;PROC LIST;;", {"PING", "PROC LIST"}, false},
      {";;;", {""}, true},
      {"a;;;b;;", {"a", ";b"}, false},
      {"a;;;;", {"a", ""}, false},
      {"PIN", {}, true},
      {"PING;", {}, true},
      {"x;y;;", {"x;y"}, false},
      {"PING;;\n", {"PING"}, true},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, c.stream.size()}) {
      SCOPED_TRACE(Quote(c.stream) + " in pieces of " + std::to_string(step));
      MessageBuffer buffer;
      std::vector<std::string> got;
      for (size_t at = 0; at < c.stream.size(); at += step) {
        buffer.Append(std::string_view(c.stream).substr(at, step));
        while (auto m = buffer.Next()) got.push_back(*m);
      }
      EXPECT_EQ(got, c.messages);
      EXPECT_EQ(buffer.HasPartial(), c.partial);
    }
  }
}

// At the end of the stream an unfinished message is an error and is dropped.
TEST(MessageBuffer, AtEOFReportsAndDropsTheUnfinishedMessage) {
  MessageBuffer buffer;
  EXPECT_TRUE(buffer.AtEOF());
  buffer.Append("PING;;PIN");
  EXPECT_EQ(buffer.Next(), "PING");
  auto eof = buffer.AtEOF();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "unexpected EOF, missing terminator \";;\"");
  EXPECT_FALSE(Is(eof.error(), ErrEOF));
  EXPECT_FALSE(buffer.HasPartial());
  EXPECT_TRUE(buffer.AtEOF());
}

// Feeding a large message one byte at a time stays linear: a reader that
// rescanned the buffer on every append would take minutes here.
TEST(MessageBuffer, LargeMessageByteByByteIsLinear) {
  MessageBuffer buffer;
  const size_t size = 4 << 20;
  for (size_t i = 0; i < size; ++i) {
    buffer.Append(i % 2 ? "x" : ";");  // never two ';' in a row
    ASSERT_FALSE(buffer.Next());
  }
  buffer.Append(";;");
  auto m = buffer.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), size);
}

// Many messages arriving in one read are all delivered, in order.
TEST(MessageBuffer, DeliversManyMessagesFromOneAppend) {
  std::string stream;
  for (int i = 0; i < 20000; ++i) stream += "PROC STATUS p" + std::to_string(i) + ";;";
  MessageBuffer buffer;
  buffer.Append(stream);
  for (int i = 0; i < 20000; ++i) {
    auto m = buffer.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(*m, "PROC STATUS p" + std::to_string(i));
  }
  EXPECT_FALSE(buffer.Next());
  EXPECT_FALSE(buffer.HasPartial());
}

// The parser yields the same commands whatever the read sizes, skips white
// space between messages, moves past failed messages and ends cleanly.
TEST(Parser, ReadsCommandsAcrossArbitraryReadSizes) {
  const std::string stream =
      "PING;;\n  proc status dev;;\r\nFOO bar;;PROXY EXEC web -- 4\nYWJj;;\n{\"a\":1};;PROXY EXEC web -- 0\n;;";
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{4096}}) {
    for (size_t bufferSize : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", buffer " + std::to_string(bufferSize));
      Parser parser(sourceOf(stream, step), bufferSize);
      auto ping = parser.ParseCommand();
      ASSERT_TRUE(ping);
      EXPECT_EQ(*ping, (Command{"PING", "", {}, ""}));
      auto status = parser.ParseCommand();
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, (Command{"PROC", "STATUS", {"dev"}, ""}));
      auto foo = parser.ParseCommand();
      ASSERT_FALSE(foo);
      EXPECT_EQ(foo.error().Message(), "unknown_command:FOO");
      auto exec = parser.ParseCommand();
      ASSERT_TRUE(exec);
      EXPECT_EQ(*exec, (Command{"PROXY", "EXEC", {"web"}, "abc"}));
      auto json = parser.ParseCommand();
      ASSERT_FALSE(json);
      EXPECT_TRUE(Is(json.error(), ErrJSONInsteadOfCommand));
      auto empty = parser.ParseCommand();
      ASSERT_TRUE(empty);
      EXPECT_EQ(*empty, (Command{"PROXY", "EXEC", {"web"}, ""}));
      auto end = parser.ParseCommand();
      ASSERT_FALSE(end);
      EXPECT_TRUE(Is(end.error(), ErrEOF));
      EXPECT_EQ(end.error().Message(), "EOF");
    }
  }
}

// The end of the stream inside a message is not a clean close.
TEST(Parser, EndOfStreamInsideAMessage) {
  struct Case {
    std::string stream;
    int messages;
    std::string error;
  };
  const Case cases[] = {
      {"PIN", 0, "unexpected EOF, missing terminator \";;\""},
      {"PING;;PING;", 1, "unexpected EOF, missing terminator \";;\""},
      {"PING;;\n", 1, "unexpected EOF, missing terminator \";;\""},
      {"", 0, "EOF"},
      {"PING;;PING;;", 2, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.stream));
    Parser parser(sourceOf(c.stream, 1));
    for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(parser.ParseCommand());
    auto end = parser.ParseCommand();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), c.error);
    EXPECT_EQ(Is(end.error(), ErrEOF), c.error == "EOF");
    // Once the stream has ended, further reads report a clean end.
    auto again = parser.ParseCommand();
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrEOF));
  }
}

// A read error is returned unchanged and loses the bytes of its message.
TEST(Parser, ReadErrorDropsThePartialMessage) {
  std::vector<Result<std::string>> reads = {std::string("PING;;PR"), std::string("OC"),
                                            Fail(Error(ErrDeadlineExceeded)), std::string("G;;PING;;")};
  size_t next = 0;
  Parser parser([&](char* buf, size_t len) -> Result<size_t> {
    if (next == reads.size()) return Fail(Error(ErrEOF));
    auto r = reads[next++];
    if (!r) return Fail(r.error());
    EXPECT_LE(r->size(), len);
    r->copy(buf, r->size());
    return r->size();
  });
  ASSERT_TRUE(parser.ParseCommand());
  auto failed = parser.ParseCommand();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrDeadlineExceeded));
  auto rest = parser.ParseCommand();  // "G" is what is left of "PROCG"
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Message(), "unknown_command:G");
  auto ping = parser.ParseCommand();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Verb, "PING");
  auto end = parser.ParseCommand();  // the source's ErrEOF is a clean end too
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
}

// Responses stream as CHUNK messages closed by END.
TEST(Parser, ReadsChunkedResponses) {
  std::string stream = FormatChunk("line 1\n") + FormatChunk("") + FormatChunk("line 2\n") + FormatEnd();
  Parser parser(sourceOf(stream, 3));
  std::string output;
  for (;;) {
    auto r = parser.ParseResponse();
    ASSERT_TRUE(r) << r.error().Message();
    if (r->Type == kResponseEnd) break;
    ASSERT_EQ(r->Type, kResponseChunk);
    output += r->Data;
  }
  EXPECT_EQ(output, "line 1\nline 2\n");
  EXPECT_TRUE(Is(parser.ParseResponse().error(), ErrEOF));
}

// Resync skips through the next terminator; at the end it reports EOF.
TEST(Parser, ResyncSkipsOneMessage) {
  Parser parser(sourceOf("half a message;;PING;;tail", 4));
  ASSERT_TRUE(parser.Resync());
  auto ping = parser.ParseCommand();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Verb, "PING");
  auto end = parser.Resync();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
}

// Each call hands exactly one whole message to the sink, and sink errors
// come back unchanged.
TEST(Writer, HandsEachWholeMessageToTheSinkOnce) {
  std::vector<std::string> writes;
  Writer writer([&](std::string_view bytes) -> Result<> {
    writes.emplace_back(bytes);
    return {};
  });
  ASSERT_TRUE(writer.WriteOK(""));
  ASSERT_TRUE(writer.WriteOK("done"));
  ASSERT_TRUE(writer.WriteErr("invalid_args", "missing id"));
  ASSERT_TRUE(writer.WritePong());
  ASSERT_TRUE(writer.WriteJSON("{}"));
  ASSERT_TRUE(writer.WriteData("x"));
  ASSERT_TRUE(writer.WriteChunk(""));
  ASSERT_TRUE(writer.WriteEnd());
  ASSERT_TRUE(writer.WriteCommand("RUN", {"dev", ".", "background", "npm"}, ""));
  ASSERT_TRUE(writer.WriteCommandWithSubVerb("PROXY", "EXEC", {"web"}, "abc"));
  ASSERT_TRUE(writer.WriteCommandWithData("PROC", {}, "LIST", "{}"));
  ASSERT_TRUE(writer.WriteCommandWithData("DETECT", {"/tmp"}, std::nullopt, ""));
  EXPECT_EQ(writes, (Args{"OK;;", "OK done;;", "ERR invalid_args missing id;;", "PONG;;", "JSON -- 4\ne30=;;",
                          "DATA -- 4\neA==;;", "CHUNK -- 0\n;;", "END;;", "RUN dev . background npm;;",
                          "PROXY EXEC web -- 4\nYWJj;;", "PROC LIST -- 4\ne30=;;", "DETECT /tmp;;"}));

  Writer failing([](std::string_view) -> Result<> { return Fail(Error(ErrDeadlineExceeded)); });
  auto err = failing.WritePong();
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrDeadlineExceeded));
}

// Over a real socket pair, the descriptor writer and reader talk to each other,
// and writing to a closed peer is an error rather than a SIGPIPE.
TEST(Writer, ForFdOverASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Writer writer = Writer::ForFd(fds[0]);
  Parser parser = Parser::ForFd(fds[1]);
  std::string big(100000, 'z');
  ASSERT_TRUE(writer.WriteCommandWithSubVerb("PROXY", "EXEC", {"web"}, "abc"));
  ASSERT_TRUE(writer.WritePong());
  auto exec = parser.ParseCommand();
  ASSERT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ(*exec, (Command{"PROXY", "EXEC", {"web"}, "abc"}));
  auto pong = parser.ParseResponse();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Type, kResponsePong);
  ::close(fds[0]);
  auto end = parser.ParseResponse();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));

  ::close(fds[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto broken = Writer::ForFd(fds[0]).WriteData(big);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "broken pipe");
  ::close(fds[0]);
}

// White space is ASCII white space plus the Unicode space characters.
TEST(TrimUnicodeSpace, TrimsUnicodeSpaceButNotLookAlikes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xC2x\xC2", "\xC2x\xC2"},                                  // invalid UTF-8 is kept
      {"\xC2\xC2\x85", "\xC2"},
      {"\xA0x\x85", "\xA0x\x85"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
  EXPECT_EQ(SplitFields("a\xE2\x80\x83" "b\xC2\xA0\xC2\xA0 c\xE2\x80\x8B" "d"),
            (std::vector<std::string_view>{"a", "b", "c\xE2\x80\x8B" "d"}));
}

}  // namespace
}  // namespace zelk::protocol

namespace zelk::protocol {
namespace {

// Reply texts that hold ";;" or end in ';' still frame as one message: the
// semicolons are kept apart, and a final one reads back unchanged.
TEST(Format, TextsKeepTheFraming) {
  const std::pair<std::string, std::string> cases[] = {
      {FormatErr("invalid_args", "unexpected EOF, missing terminator \";;\""),
       "unexpected EOF, missing terminator \"; ;\""},
      {FormatErr("internal", "a;;;b"), "a; ; ;b"},
      {FormatOK("ends;"), "ends;"},
  };
  for (const auto& [wire, text] : cases) {
    SCOPED_TRACE(wire);
    MessageBuffer buffer;
    buffer.Append(wire);
    auto message = buffer.Next();
    ASSERT_TRUE(message);
    EXPECT_FALSE(buffer.HasPartial());
    auto r = ParseResponseMessage(*message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Message, text);
  }
}

}  // namespace
}  // namespace zelk::protocol
