/*
 * Turns byte streams into commands and replies and back again. On the way in, Parser pulls chunks
 * from its source into a MessageBuffer, which cuts them at each terminator, and the parse
 * functions then trim a message, split off its data part and check its first word. On the way out,
 * the Format functions build a complete message and Writer passes it to its sink. Parsing works on
 * views into the message text and copies what it keeps into Command or Response. MessageBuffer
 * holds the state between reads, so its finished messages must be taken with Next before the end
 * of the stream is checked.
 */
#include "internal/protocol/protocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace zelk::protocol {
namespace {

// UnknownCommandError writes this prefix and UnknownCommandVerb strips it again, so both must keep
// using the same constant.
constexpr std::string_view kUnknownCommandPrefix = "unknown_command:";
// Consumed bytes are moved out of the buffer once they are this many and at
// least half of it, so framing stays linear without copying on every message.
constexpr size_t kCompactThreshold = 4096;

Error missingTerminatorError() {
  return Error(ErrUnexpectedEOF, fmt::format("unexpected EOF, missing terminator {}", Quote(kTerminator)));
}

// Length of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // char may be signed, and then a byte such as 0xC2 would be negative and never equal the
  // constants below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  // The remaining candidates take three bytes. A sequence cut off by the end of s counts as no
  // white space, which also keeps the reads below in bounds.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
// UTF-8 lead bytes never appear as continuation bytes, so looking back two
// or three bytes for a lead byte finds the character unambiguously.
size_t spaceBefore(std::string_view s, size_t end) {
  if (end == 0) return 0;
  // Cutting s at end stops spaceAt from looking past it, and requiring the exact length means the
  // character found ends at end and not earlier.
  if (spaceAt(s.substr(0, end), end - 1) == 1) return 1;
  if (end >= 2 && spaceAt(s.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && spaceAt(s.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

// strconv.Atoi: an optional sign and decimal digits, within 64 bits, with
// its error texts, which peers and logs already know.
Result<int64_t> parseInt(std::string_view s) {
  auto syntaxError = [&] { return Fail("strconv.Atoi: parsing {}: invalid syntax", Quote(s)); };
  auto rangeError = [&] { return Fail("strconv.Atoi: parsing {}: value out of range", Quote(s)); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError();
  // The smallest n for which n * 10 no longer fits in 64 bits: 1844674407370955162 * 10 is
  // 18446744073709551620, just above the maximum 18446744073709551615.
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError();
    if (n >= kCutoff) return rangeError();
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    // Just below the cutoff the multiplication fits but adding the digit can still wrap:
    // 1844674407370955161 * 10 ends in 610, so a digit of 6 or more passes the maximum ending in
    // 615 and next comes out smaller than n * 10.
    if (next < n * 10) return rangeError();
    n = next;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && n > kMaxPositive) return rangeError();
  if (negative && n > kMaxPositive + 1) return rangeError();
  // The magnitude of the minimum, 2^63, has no positive int64_t counterpart, so it is returned
  // directly instead of being negated.
  if (negative) return n == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// The data part: "LENGTH\nBASE64", LENGTH counting the base64 characters.
Result<std::string> decodeData(std::string_view part) {
  // For "4\nQUJD" the length text is "4", the four characters after the line feed match it, and
  // the result is "ABC".
  size_t newline = part.find('\n');
  if (newline == std::string_view::npos) {
    // A zero-length payload arrives as "0" alone: the line feed before the
    // terminator was trimmed with the rest of the trailing white space.
    if (TrimUnicodeSpace(part) == "0") return std::string();
    return Fail(Error("data length without data content (missing newline)"));
  }
  std::string_view lengthText = TrimUnicodeSpace(part.substr(0, newline));
  auto length = parseInt(lengthText);
  if (!length) return Fail("invalid data length {}: {}", Quote(lengthText), length.error());
  std::string_view encoded = part.substr(newline + 1);
  // parseInt accepts a sign, so the negative case is tested first; the cast would otherwise turn
  // it into a huge unsigned number. The comparison is exact, so extra characters after the payload
  // fail as well as missing ones.
  if (*length < 0 || static_cast<uint64_t>(*length) != encoded.size()) {
    return Fail("data length mismatch: expected {}, got {}", *length, encoded.size());
  }
  auto decoded = Base64Decode(encoded);
  if (!decoded) return Fail("invalid base64 data: {}", decoded.error());
  return std::move(*decoded);
}

// Splits a trimmed message at the first data marker.
std::pair<std::string_view, std::optional<std::string_view>> splitData(std::string_view text) {
  // The first marker wins, so a later " -- " stays in the data part. The returned views point into
  // text and are valid only as long as its storage.
  size_t at = text.find(kDataMarker);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + kDataMarker.size())};
}

// The comparison is exact and the lists are in upper case, so callers pass the word through
// ToUpper first.
bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string formatDataMessage(std::string_view type, std::string_view data) {
  std::string encoded = Base64Encode(data);
  // The spaces in the format string and the "--" together spell kDataMarker, so a change to that
  // constant has to be repeated here. DATA with "ABC" gives "DATA -- 4\nQUJD;;"; empty data gives
  // "DATA -- 0\n;;", which decodeData accepts as a lone "0" once trimmed.
  return fmt::format("{} {} {}\n{}{}", type, "--", encoded.size(), encoded, kTerminator);
}

}  // namespace

// Built once on first use and kept until the program exits, so callers may hold on to the
// reference.
const std::vector<std::string>& ValidVerbs() {
  static const std::vector<std::string> verbs = {
      std::string(kVerbRun),     std::string(kVerbRunJSON), std::string(kVerbProc),
      std::string(kVerbProxy),   std::string(kVerbProxyLog), std::string(kVerbCurrentPage),
      std::string(kVerbDetect),  std::string(kVerbOverlay), std::string(kVerbPing),
      std::string(kVerbInfo),    std::string(kVerbShutdown),
  };
  return verbs;
}

const std::vector<std::string>& SubVerbs() {
  static const std::vector<std::string> subVerbs = {
      std::string(kSubVerbGet),    std::string(kSubVerbSet),    std::string(kSubVerbExec),
      std::string(kSubVerbList),   std::string(kSubVerbStop),   std::string(kSubVerbStart),
      std::string(kSubVerbStats),  std::string(kSubVerbToast),  std::string(kSubVerbClear),
      std::string(kSubVerbQuery),  std::string(kSubVerbOutput), std::string(kSubVerbStatus),
      std::string(kSubVerbActivity), std::string(kSubVerbCleanupPort),
  };
  return subVerbs;
}

Error UnknownCommandError(std::string_view verb) {
  return Error(ErrUnknownCommand, fmt::format("{}{}", kUnknownCommandPrefix, verb));
}

std::optional<std::string> UnknownCommandVerb(const Error& err) {
  // Identity is decided by the address of the ErrorId, not by its text. An error with this id but
  // without the prefix still counts as found and gives an empty string, which differs from
  // nullopt.
  if (err.Id() == &ErrUnknownCommand) {
    std::string_view message = err.Message();
    if (message.starts_with(kUnknownCommandPrefix)) return std::string(message.substr(kUnknownCommandPrefix.size()));
    return std::string();
  }
  // Searches depth first and stops at the first cause that yields a verb.
  for (const auto& cause : err.Causes()) {
    if (auto verb = UnknownCommandVerb(cause)) return verb;
  }
  return std::nullopt;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    // The second test keeps end from moving in front of begin, which would make the length below
    // wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// The fields are views into s, so s must outlive them. Runs of white space act as one separator,
// so no field is empty, and blank input gives an empty vector.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = spaceAt(s, i)) {
      i += n;
      continue;
    }
    // Advancing by single bytes is enough: spaceAt matches only ASCII or lead bytes, so a
    // continuation byte inside a character is never taken for white space.
    size_t begin = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    fields.push_back(s.substr(begin, i - begin));
  }
  return fields;
}

Result<Command> ParseCommandMessage(std::string_view message) {
  std::string_view text = TrimUnicodeSpace(message);
  if (text.empty()) return Fail(Error("empty command"));
  // Tested before the words are split, so that a JSON document gets its own error instead of an
  // unknown-command one. Only the first character is examined.
  if (text.front() == '{' || text.front() == '[') return Fail(Error(ErrJSONInsteadOfCommand));

  auto [head, dataPart] = splitData(text);
  // Trimming removes the last space of a marker with nothing after it, so splitData cannot find
  // it: "PROC LIST -- " arrives here as "PROC LIST --". Without this test the "--" would become an
  // argument.
  if (!dataPart && text.size() > 2 && text.ends_with(" --")) {
    return Fail(Error("data marker present but no data length"));
  }

  auto words = SplitFields(head);
  if (words.empty()) return Fail(Error("empty command"));

  Command command;
  command.Verb = ToUpper(words[0]);
  if (!contains(ValidVerbs(), command.Verb)) return Fail(UnknownCommandError(command.Verb));

  // Only the second word can be a sub-verb. "proc list web" gives PROC, LIST and the argument
  // "web", while "proc web list" has no sub-verb and keeps both words as arguments.
  size_t firstArg = 1;
  if (words.size() > 1) {
    std::string second = ToUpper(words[1]);
    if (contains(SubVerbs(), second)) {
      command.SubVerb = std::move(second);
      firstArg = 2;
    }
  }
  command.Args.assign(words.begin() + static_cast<std::ptrdiff_t>(firstArg), words.end());

  if (dataPart && !dataPart->empty()) {
    auto data = decodeData(*dataPart);
    if (!data) return Fail("failed to parse data: {}", data.error());
    command.Data = std::move(*data);
  }
  return command;
}

// "ERR not_found no such process" splits into "ERR", "not_found" and "no such process". Splitting
// on single spaces, unlike SplitFields, preserves runs of spaces inside the message.
Result<Response> ParseResponseMessage(std::string_view message) {
  std::string_view text = TrimUnicodeSpace(message);
  if (text.empty()) return Fail(Error("empty response"));

  auto [head, dataPart] = splitData(text);

  // At most three pieces split on single spaces; the third keeps its spaces.
  std::vector<std::string_view> pieces;
  std::string_view rest = head;
  while (pieces.size() < 2) {
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, space));
    rest.remove_prefix(space + 1);
  }
  pieces.push_back(rest);

  Response response;
  response.Type = ToUpper(pieces[0]);
  const std::string& type = response.Type;
  if (type == kResponseOK) {
    // Taken from head and not from the pieces, because an OK message starts right after the type:
    // for "OK a b c" the pieces are "OK", "a" and "b c", but the message is "a b c".
    if (pieces.size() > 1) response.Message = head.substr(pieces[0].size() + 1);
  } else if (type == kResponseErr) {
    if (pieces.size() > 1) response.Code = pieces[1];
    if (pieces.size() > 2) response.Message = pieces[2];
  } else if (type == kResponseEnd || type == kResponsePong) {
    // no content
  } else if (type == kResponseData || type == kResponseJSON || type == kResponseChunk) {
    // The marker is required even for an empty payload, which is sent as length 0.
    if (!dataPart) return Fail("{} response requires data", type);
    auto data = decodeData(*dataPart);
    if (!data) return Fail("failed to parse {} data: {}", type, data.error());
    response.Data = std::move(*data);
  } else {
    return Fail("unknown response type: {}", type);
  }
  return response;
}

// Words are written as given, so the caller must keep white space and ";;" out of them; an
// argument "--" followed by another one would read as the data marker. PROC, LIST and the data
// "ABC" give "PROC LIST -- 4\nQUJD;;". Empty data leaves out the data part, and parsing gives
// empty data back.
std::string FormatCommand(const Command& command) {
  std::string out = command.Verb;
  if (!command.SubVerb.empty()) out.append(" ").append(command.SubVerb);
  for (const auto& arg : command.Args) out.append(" ").append(arg);
  if (!command.Data.empty()) {
    std::string encoded = Base64Encode(command.Data);
    out.append(kDataMarker).append(std::to_string(encoded.size())).append("\n").append(encoded);
  }
  out.append(kTerminator);
  return out;
}

std::string FormatJSON(std::string_view data) { return formatDataMessage(kResponseJSON, data); }
std::string FormatData(std::string_view data) { return formatDataMessage(kResponseData, data); }
std::string FormatChunk(std::string_view data) { return formatDataMessage(kResponseChunk, data); }

// Message texts travel unescaped, so a ";;" inside one (the missing-
// terminator error names it) would end the message early and leave the rest
// to be read as a reply of its own. Consecutive semicolons are kept apart
// by a space, and a trailing one gets a space the reader trims away.
static std::string frameSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The test looks at the output so far, so runs of any length are split: "a;;" becomes "a; ;"
    // here and "a; ; " after the final step.
    if (c == ';' && !out.empty() && out.back() == ';') out += ' ';
    out += c;
  }
  // Without this space, "a;" and the terminator would form "a;;;", and the reader would stop one
  // byte early and leave a stray ";" in front of the next message.
  if (!out.empty() && out.back() == ';') out += ' ';
  return out;
}

std::string FormatOK(std::string_view message) {
  if (message.empty()) return fmt::format("{}{}", kResponseOK, kTerminator);
  return fmt::format("{} {}{}", kResponseOK, frameSafe(message), kTerminator);
}

std::string FormatErr(std::string_view code, std::string_view message) {
  return fmt::format("{} {} {}{}", kResponseErr, frameSafe(code), frameSafe(message), kTerminator);
}

std::string FormatPong() { return fmt::format("{}{}", kResponsePong, kTerminator); }
std::string FormatEnd() { return fmt::format("{}{}", kResponseEnd, kTerminator); }

// ---- MessageBuffer ----

void MessageBuffer::Append(std::string_view bytes) { buf_.append(bytes); }

// Two terminators in a row yield an empty message, which is not the same as nullopt, the sign that
// more bytes are needed.
std::optional<std::string> MessageBuffer::Next() {
  size_t at = buf_.find(kTerminator, std::max(scan_, start_));
  if (at == std::string::npos) {
    // The last byte may be the first half of a terminator.
    scan_ = buf_.size() > start_ ? buf_.size() - 1 : start_;
    return std::nullopt;
  }
  std::string message = buf_.substr(start_, at - start_);
  start_ = scan_ = at + kTerminator.size();
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = scan_ = 0;
  } else if (start_ >= kCompactThreshold && start_ * 2 >= buf_.size()) {
    // With 5000 of 9000 bytes consumed, the remaining 4000 move to the front. A move never copies
    // more bytes than were consumed since the last one, which keeps the total cost linear.
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  return message;
}

// Empties the whole buffer, including complete messages that Next has not yet returned.
void MessageBuffer::DropPartial() {
  buf_.clear();
  start_ = scan_ = 0;
}

Result<> MessageBuffer::AtEOF() {
  // HasPartial sees any unread byte, so call this only after Next has returned nullopt; otherwise
  // a complete message would be reported as cut off and dropped. A line feed after the last
  // terminator also counts as unfinished.
  if (!HasPartial()) return {};
  DropPartial();
  return Fail(missingTerminatorError());
}

// ---- Parser ----

Parser::Parser(ByteSource source, size_t bufferSize)
    : source_(std::move(source)), chunk_(std::max<size_t>(bufferSize, 1)) {}

Parser Parser::ForFd(int fd) {
  // The descriptor is captured by value and must stay open for as long as the Parser reads from
  // it.
  return Parser([fd](char* buf, size_t len) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError(errno));
    }
  });
}

Result<bool> Parser::fill() {
  auto n = source_(chunk_.data(), chunk_.size());
  if (!n) {
    // A source may signal the end with ErrEOF or with a count of 0; both become false, so
    // readMessage and Resync have one case to handle.
    if (Is(n.error(), ErrEOF)) return false;
    return Fail(n.error());
  }
  // chunk_ holds at least one byte, so a count of 0 cannot come from a zero-length request.
  if (*n == 0) return false;
  // The bound keeps the view inside chunk_ even if a source reports more than it was asked for.
  buffer_.Append(std::string_view(chunk_.data(), std::min(*n, chunk_.size())));
  return true;
}

Result<std::string> Parser::readMessage() {
  for (;;) {
    // The buffer is drained before the source is read, since one chunk can hold several messages
    // and reading first could block while a complete one is waiting.
    if (auto message = buffer_.Next()) return std::move(*message);
    auto more = fill();
    if (!more) {
      // Otherwise bytes from a later successful read would be joined to the broken message.
      buffer_.DropPartial();
      return Fail(more.error());
    }
    if (!*more) {
      // AtEOF fails when the stream stopped inside a message; if it succeeds, the end fell between
      // messages and is reported as plain ErrEOF.
      if (auto eof = buffer_.AtEOF(); !eof) return Fail(eof.error());
      return Fail(Error(ErrEOF));
    }
  }
}

Result<Command> Parser::ParseCommand() {
  auto message = readMessage();
  if (!message) return Fail(message.error());
  return ParseCommandMessage(*message);
}

Result<Response> Parser::ParseResponse() {
  auto message = readMessage();
  if (!message) return Fail(message.error());
  return ParseResponseMessage(*message);
}

// Meant for a position inside a message. After a parse failure readMessage has already consumed
// the failed message, so calling this would discard the next one. At the end of the stream it
// returns ErrEOF even when a partial message was dropped.
Result<> Parser::Resync() {
  for (;;) {
    if (buffer_.Next()) return {};
    auto more = fill();
    if (!more) {
      buffer_.DropPartial();
      return Fail(more.error());
    }
    if (!*more) {
      buffer_.DropPartial();
      return Fail(Error(ErrEOF));
    }
  }
}

// ---- Writer ----

Writer::Writer(ByteSink sink) : sink_(std::move(sink)) {}

Writer Writer::ForFd(int fd) {
  struct stat st {};
  // Determined once, when the Writer is made, because send() works only on sockets. If fstat
  // fails, the descriptor is treated as a non-socket and written with write().
  bool isSocket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  return Writer([fd, isSocket](std::string_view bytes) -> Result<> {
    while (!bytes.empty()) {
      ssize_t n = isSocket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Part of the message may already have been sent by now, so the peer can be left inside an
        // unfinished message. EAGAIN also ends up here, which means the loop expects a blocking
        // descriptor.
        return Fail(ErrnoError(errno));
      }
      // bytes is not empty here, so treating 0 as progress would loop forever.
      if (n == 0) return Fail(Error("short write"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
}

Result<> Writer::WriteOK(std::string_view message) { return sink_(FormatOK(message)); }
Result<> Writer::WriteErr(std::string_view code, std::string_view message) { return sink_(FormatErr(code, message)); }
Result<> Writer::WritePong() { return sink_(FormatPong()); }
Result<> Writer::WriteJSON(std::string_view data) { return sink_(FormatJSON(data)); }
Result<> Writer::WriteData(std::string_view data) { return sink_(FormatData(data)); }
Result<> Writer::WriteChunk(std::string_view data) { return sink_(FormatChunk(data)); }
Result<> Writer::WriteEnd() { return sink_(FormatEnd()); }

// Sends no separate sub-verb, but ParseCommandMessage still takes a first argument such as "list"
// as one, because the wire format does not distinguish them.
Result<> Writer::WriteCommand(std::string verb, std::vector<std::string> args, std::string data) {
  return sink_(FormatCommand(Command{std::move(verb), {}, std::move(args), std::move(data)}));
}

Result<> Writer::WriteCommandWithSubVerb(std::string verb, std::string subVerb, std::vector<std::string> args,
                                         std::string data) {
  return sink_(FormatCommand(Command{std::move(verb), std::move(subVerb), std::move(args), std::move(data)}));
}

// A missing sub-verb becomes an empty string, which FormatCommand leaves out without writing an
// extra space.
Result<> Writer::WriteCommandWithData(std::string verb, std::vector<std::string> args,
                                      std::optional<std::string> subVerb, std::string data) {
  return sink_(FormatCommand(Command{std::move(verb), std::move(subVerb).value_or(std::string()), std::move(args),
                                     std::move(data)}));
}

}  // namespace zelk::protocol
