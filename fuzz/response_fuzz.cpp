// Fuzz target for responses as a client reads them: the input is a byte
// stream from the daemon. It goes through a Parser in small reads (with a
// Resync now and then), through a MessageBuffer in other pieces, and, whole,
// through ParseResponseMessage. The readers must agree with the literal
// framing rule, every parsed response must be consistent with its type and
// survive its formatter, and every failure must be a known one.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

namespace zelk::fuzz {
namespace {

using protocol::Response;

void checkError(const Error& err) {
  const std::string& m = err.Message();
  bool known = m == "empty response" || m.starts_with("unknown response type: ") ||
               m == "DATA response requires data" || m == "JSON response requires data" ||
               m == "CHUNK response requires data" ||
               ((m.starts_with("failed to parse DATA data: ") || m.starts_with("failed to parse JSON data: ") ||
                 m.starts_with("failed to parse CHUNK data: ")) &&
                err.Cause() != nullptr);
  Check(known, "unexpected response error", m);
}

// A text the formatter must rewrite to keep the framing: ";;" inside, or a
// ';' that would run into the terminator.
bool needsFraming(std::string_view text) {
  return text.find(";;") != std::string_view::npos || (!text.empty() && text.back() == ';');
}

// The formatted response if it parses back as itself; nullopt where the
// text cannot survive (a cut at " -- ", trailing white space, semicolons the
// formatter keeps apart).
std::optional<std::string> faithfulWire(const Response& r) {
  const std::string& t = r.Type;
  if (needsFraming(r.Message) || needsFraming(r.Code)) return std::nullopt;
  std::string wire;
  if (t == protocol::kResponseOK) {
    if (EndsWithSpace(r.Message)) return std::nullopt;
    wire = protocol::FormatOK(r.Message);
  } else if (t == protocol::kResponseErr) {
    if (EndsWithSpace(r.Message.empty() ? r.Code : r.Message)) return std::nullopt;
    wire = protocol::FormatErr(r.Code, r.Message);
  } else if (t == protocol::kResponseData) {
    wire = protocol::FormatData(r.Data);
  } else if (t == protocol::kResponseJSON) {
    wire = protocol::FormatJSON(r.Data);
  } else if (t == protocol::kResponseChunk) {
    wire = protocol::FormatChunk(r.Data);
  } else if (t == protocol::kResponseEnd) {
    wire = protocol::FormatEnd();
  } else {
    wire = protocol::FormatPong();
  }
  bool hasData = !r.Data.empty() || t == protocol::kResponseData || t == protocol::kResponseJSON ||
                 t == protocol::kResponseChunk;
  if (!hasData && wire.find(protocol::kDataMarker) != std::string::npos) return std::nullopt;
  if (wire.find(";;") != wire.size() - 2) return std::nullopt;
  return wire;
}

void checkResponse(const Response& r) {
  const std::string& t = r.Type;
  bool text = t == protocol::kResponseOK || t == protocol::kResponseErr;
  bool data = t == protocol::kResponseData || t == protocol::kResponseJSON || t == protocol::kResponseChunk;
  Check(text || data || t == protocol::kResponseEnd || t == protocol::kResponsePong, "unknown type accepted", t);
  Check(text || r.Message.empty(), "message on a response without text", r.Message);
  Check(t == protocol::kResponseErr || r.Code.empty(), "code outside ERR", r.Code);
  Check(r.Code.find(' ') == std::string::npos, "code holds a space", r.Code);
  Check(data || r.Data.empty(), "data on a response without data", r.Data);

  auto wire = faithfulWire(r);
  if (!wire) return;
  auto again = protocol::ParseResponseMessage(std::string_view(*wire).substr(0, wire->size() - 2));
  if (!again) Violated("formatted response does not parse: " + again.error().Message(), *wire);
  Check(*again == r, "formatted response parses to another response", *wire);
}

Result<Response> parseChecked(std::string_view message) {
  auto r = protocol::ParseResponseMessage(message);
  if (r) checkResponse(*r);
  else checkError(r.error());
  return r;
}

void fuzzOne(std::string_view data) {
  const Framed framed = FrameLiterally(data);
  std::vector<Result<Response>> expected;
  for (const auto& m : framed.messages) expected.push_back(parseChecked(m));
  CheckReaders(data, framed, expected, [](protocol::Parser& parser) { return parser.ParseResponse(); });
  // The pure parser takes any text, terminators included. Only its checks
  // matter here: there is no framed reading to compare the result with.
  (void)parseChecked(data);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
