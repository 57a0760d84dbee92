// Reading the tools' output: plain text, one JSON object, or a stream of
// JSON lines; and removing terminal sequences from what a pseudo-terminal
// printed.
#include <algorithm>
#include <sstream>

#include "internal/aichannel/aichannel.h"
#include "internal/base/json_reader.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace zelk::aichannel {

namespace {

// The longest stream-JSON line read, its line feed included.
constexpr size_t kMaxStreamLine = 64 * 1024;

// The whole answer of the "json" format. A member absent from the object leaves its field at the
// initial value here, while one of the wrong type, such as {"result":5}, makes the decoding fail.
struct JSONResponse {
  std::string Type, Subtype;
  double TotalCostUSD = 0;
  bool IsError = false;
  int64_t DurationMS = 0, DurationAPIMS = 0, NumTurns = 0;
  std::string Result, SessionID;
  static constexpr auto kFields = std::make_tuple(
      Field("type", &JSONResponse::Type), Field("subtype", &JSONResponse::Subtype),
      Field("total_cost_usd", &JSONResponse::TotalCostUSD), Field("is_error", &JSONResponse::IsError),
      Field("duration_ms", &JSONResponse::DurationMS), Field("duration_api_ms", &JSONResponse::DurationAPIMS),
      Field("num_turns", &JSONResponse::NumTurns), Field("result", &JSONResponse::Result),
      Field("session_id", &JSONResponse::SessionID));
};

struct ContentBlock {
  std::string Type, Text;
  static constexpr auto kFields =
      std::make_tuple(Field("type", &ContentBlock::Type), Field("text", &ContentBlock::Text));
};

struct StreamMessage {
  std::string Role;
  std::vector<ContentBlock> Content;
  static constexpr auto kFields =
      std::make_tuple(Field("role", &StreamMessage::Role), Field("content", &StreamMessage::Content));
};

// One type for all kinds of stream line, told apart by Type: an assistant line fills Message, a
// result line the totals and Result. Fields a line does not carry stay empty or zero.
struct StreamJSONMessage {
  std::string Type, Subtype, SessionID;
  StreamMessage Message;
  double TotalCostUSD = 0;
  int64_t DurationMS = 0, DurationAPIMS = 0, NumTurns = 0;
  std::string Result;
  bool IsError = false;
  static constexpr auto kFields = std::make_tuple(
      Field("type", &StreamJSONMessage::Type), Field("subtype", &StreamJSONMessage::Subtype),
      Field("session_id", &StreamJSONMessage::SessionID), Field("message", &StreamJSONMessage::Message),
      Field("total_cost_usd", &StreamJSONMessage::TotalCostUSD), Field("duration_ms", &StreamJSONMessage::DurationMS),
      Field("duration_api_ms", &StreamJSONMessage::DurationAPIMS), Field("num_turns", &StreamJSONMessage::NumTurns),
      Field("result", &StreamJSONMessage::Result), Field("is_error", &StreamJSONMessage::IsError));
};

// Works for both JSONResponse and StreamJSONMessage because they name these fields alike; a field
// renamed in one of them stops this from compiling.
template <typename M>
Response responseOf(const M& m) {
  Response r;
  r.Result = m.Result;
  r.SessionID = m.SessionID;
  r.TotalCostUSD = m.TotalCostUSD;
  r.DurationMS = m.DurationMS;
  r.DurationAPIMS = m.DurationAPIMS;
  r.NumTurns = m.NumTurns;
  r.IsError = m.IsError;
  r.Subtype = m.Subtype;
  return r;
}

zelk::Result<Response> parseJSONResponse(std::string_view output) {
  std::string_view t = TrimSpace(output);
  if (t.empty()) return Fail("empty JSON response");
  nlohmann::json j = ParseJSONLenient(t);
  // A parse failure comes back as a discarded value, not an exception, so it must be tested before
  // decoding. Input nested too deeply ends here as well.
  if (j.is_discarded()) return Fail(Errorf("failed to parse JSON response: {}", Error("invalid JSON")));
  auto decoded = FromJson<JSONResponse>(j);
  if (!decoded) return Fail(Errorf("failed to parse JSON response: {}", decoded.error()));
  return responseOf(*decoded);
}

zelk::Result<Response> parseStreamJSONResponse(std::string_view output) {
  std::string_view t = TrimSpace(output);
  if (t.empty()) return Fail("empty stream-json response");
  // The text is copied into a stream so that a finished string and a live reader go through the
  // same loop.
  std::istringstream in{std::string(t)};
  return ParseStreamJSONReader(in);
}

}  // namespace

// An unknown format is read as plain text, not refused, so this path cannot fail: " x " with
// "yaml" gives "x".
zelk::Result<Response> ParseResponse(std::string_view output, std::string_view format) {
  if (format == "json") return parseJSONResponse(output);
  if (format == "stream-json") return parseStreamJSONResponse(output);
  Response r;
  r.Result = std::string(TrimSpace(output));
  return r;
}

// Takes the last result line if there is one, else the assistant text gathered so far, else fails.
// Lines that do not parse or decode are skipped, since tools may mix other output into the stream.
zelk::Result<Response> ParseStreamJSONReader(std::istream& reader) {
  std::string sessionID, assistant, line;
  std::optional<Response> result;
  while (std::getline(reader, line)) {
    // getline drops the line feed, hence the + 1: 65535 characters pass and 65536 fail. An
    // overlong line ends the whole read with an error, even after a result line.
    if (line.size() + 1 > kMaxStreamLine) return Fail(Errorf("error reading stream: {}", Error("token too long")));
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    nlohmann::json j = ParseJSONLenient(t);
    if (j.is_discarded() || !j.is_object()) continue;
    auto msg = FromJson<StreamJSONMessage>(j);
    if (!msg) continue;
    if (msg->Type == "init" || msg->Type == "system") {
      if (!msg->SessionID.empty()) sessionID = msg->SessionID;
    } else if (msg->Type == "assistant") {
      // Pieces are joined with no separator, as one text may be split over lines: "Hel" and then
      // "lo" give "Hello". Blocks of other types, such as tool_use, add nothing.
      for (const auto& block : msg->Message.Content)
        if (block.Type == "text") assistant += block.Text;
    } else if (msg->Type == "result") {
      Response r = responseOf(*msg);
      // A result without its own session takes the one remembered from an earlier init or system
      // line.
      if (r.SessionID.empty()) r.SessionID = sessionID;
      result = std::move(r);
    }
  }
  // getline also stops at the normal end of input; only bad() tells a failed read. Testing it
  // before the result keeps a broken stream from passing as a complete one.
  if (reader.bad()) return Fail(Errorf("error reading stream: {}", Error("read failed")));
  if (result) return *result;
  // Without a result line only the text and session are known, so cost, durations and turns keep
  // their defaults. Trimming waits until here so that spaces between pieces survive.
  if (!assistant.empty()) {
    Response r;
    r.Result = std::string(TrimSpace(assistant));
    r.SessionID = sessionID;
    return r;
  }
  return Fail("no result found in stream-json response");
}

// Whole sequences only: CSI runs to its final byte (0x40-0x7E, so the "~"
// of a bracketed-paste marker ends it), OSC, DCS, SOS, PM and APC strings
// to BEL or ST, and an escape's intermediate bytes (ESC ( B) go with it.
std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0, n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    char c = text[i];
    // Carriage returns go wherever they stand, so "\r\n" becomes "\n".
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a lone escape at the end
    char kind = text[i + 1];
    if (kind == '[') {
      // For ESC [200~ at i = 0, k starts at 2, passes the digits to 5, finds no intermediates and
      // takes "~" as the final byte, leaving i at 6.
      size_t k = i + 2;
      while (k < n && byte(k) >= 0x30 && byte(k) <= 0x3F) ++k;  // parameters
      while (k < n && byte(k) >= 0x20 && byte(k) <= 0x2F) ++k;  // intermediates
      if (k < n && byte(k) >= 0x40 && byte(k) <= 0x7E) ++k;     // final byte
      i = k;  // a malformed sequence ends where its grammar breaks
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      size_t k = i + 2;
      // A string with no terminator swallows the rest of the text. An escape inside it that is not
      // followed by a backslash is skipped like its other bytes.
      while (k < n) {
        if (text[k] == '\a') {
          ++k;
          break;
        }
        if (text[k] == '\x1b' && k + 1 < n && text[k + 1] == '\\') {
          k += 2;
          break;
        }
        ++k;
      }
      i = k;
    } else {
      // Starts on the byte after the escape, which may itself be an intermediate: in ESC ( B the
      // loop passes "(" and "B" is the final character, while in ESC = the "=" is final at once.
      // Taking at least one byte keeps the scan moving on invalid UTF-8.
      size_t k = i + 1;
      while (k < n && byte(k) >= 0x20 && byte(k) <= 0x2F) ++k;  // intermediates: ESC ( B, ESC # 8
      // The final character: a whole UTF-8 sequence when it is one, so no
      // stray continuation bytes are left behind.
      if (k < n) k += std::max<size_t>(1, UTF8Length(text.substr(k)));
      i = k;
    }
  }
  return out;
}

}  // namespace zelk::aichannel
