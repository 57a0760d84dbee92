// Fuzz target for the answers of the AI command-line tools: the first byte
// picks how the rest is read (plain text, one JSON object, a stream of JSON
// lines, or an unknown format, which reads as text), and the same bytes go
// through stripANSI as a pseudo-terminal's output would.
//
// Invariants: nothing throws; what the JSON readers return is valid UTF-8,
// and the text reader keeps valid UTF-8 valid; every failure is one of the
// readers' own complaints; the stream reader, fed the bytes a few at a time,
// agrees with the whole-text parser (and with the same stream sent with
// CRLF line ends); stripANSI leaves no escape and no carriage return, keeps
// valid UTF-8 valid and changes nothing on a second pass.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/aichannel/aichannel.h"
#include "internal/base/utf8.h"

namespace zelk::fuzz {
namespace {

using aichannel::Response;

// The stream reader's longest line, its line feed included.
constexpr size_t kMaxStreamLine = 64 * 1024;

// Hands out a string a few bytes per refill, so lines cross buffer ends.
class TrickleBuf : public std::streambuf {
 public:
  TrickleBuf(std::string_view data, size_t step) : data_(data), step_(step) {}

 protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    size_t n = std::min(step_, data_.size() - pos_);
    char* p = const_cast<char*>(data_.data() + pos_);
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

bool sameResult(const Result<Response>& a, const Result<Response>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().Message() == b.error().Message();
  return a->Result == b->Result && a->SessionID == b->SessionID && a->TotalCostUSD == b->TotalCostUSD &&
         a->DurationMS == b->DurationMS && a->DurationAPIMS == b->DurationAPIMS && a->NumTurns == b->NumTurns &&
         a->IsError == b->IsError && a->Subtype == b->Subtype;
}

std::string describe(const Result<Response>& r) {
  if (!r) return "error: " + r.error().Message();
  return "result: " + r->Result + " session: " + r->SessionID;
}

// The longest line of text, its line feed counted.
size_t longestLine(std::string_view text) {
  size_t longest = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    longest = std::max(longest, end - at + 1);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return longest;
}

Result<Response> parse(std::string_view output, std::string_view format) {
  try {
    return aichannel::ParseResponse(output, format);
  } catch (const std::exception& e) {
    Violated("ParseResponse threw", e.what());
  }
}

Result<Response> readStream(std::string_view text, size_t step) {
  TrickleBuf buf(text, step);
  std::istream in(&buf);
  try {
    return aichannel::ParseStreamJSONReader(in);
  } catch (const std::exception& e) {
    Violated("ParseStreamJSONReader threw", e.what());
  }
}

void checkFields(const Result<Response>& r) {
  if (!r) return;
  Check(IsValidUTF8(r->Result), "answer text is not valid UTF-8", r->Result);
  Check(IsValidUTF8(r->SessionID), "session id is not valid UTF-8", r->SessionID);
  Check(IsValidUTF8(r->Subtype), "subtype is not valid UTF-8", r->Subtype);
}

void checkText(std::string_view output, std::string_view format) {
  auto r = parse(output, format);
  Check(r.has_value(), "text answer failed");
  Check(r->Result == TrimSpace(output), "text answer is not the trimmed output", r->Result);
  Check(!IsValidUTF8(output) || IsValidUTF8(r->Result), "trimming broke valid UTF-8", r->Result);
}

void checkJSON(std::string_view output) {
  auto r = parse(output, "json");
  checkFields(r);
  if (!r) {
    const std::string& m = r.error().Message();
    Check(m == "empty JSON response" || m.starts_with("failed to parse JSON response: "), "unexpected JSON error", m);
    Check((m == "empty JSON response") == TrimSpace(output).empty(), "emptiness misjudged", m);
  }
}

void checkStream(std::string_view output) {
  auto whole = parse(output, "stream-json");
  checkFields(whole);
  std::string_view trimmed = TrimSpace(output);
  if (!whole) {
    const std::string& m = whole.error().Message();
    bool known = m == "empty stream-json response" || m == "no result found in stream-json response" ||
                 m == "error reading stream: token too long";
    Check(known, "unexpected stream-json error", m);
    Check((m == "empty stream-json response") == trimmed.empty(), "emptiness misjudged", m);
    if (trimmed.empty()) return;
  }

  // The whole-text parser trims first, which can move the first or the
  // last line across the length limit; away from it, the two must agree.
  const size_t step = 1 + output.size() % 7;
  auto streamed = readStream(output, step);
  checkFields(streamed);
  if ((longestLine(output) > kMaxStreamLine) == (longestLine(trimmed) > kMaxStreamLine)) {
    Check(sameResult(whole, streamed), "stream reader disagrees with the whole-text parser",
          describe(whole) + " / " + describe(streamed));
  }

  // Line ends do not matter: every line is trimmed.
  std::string crlf;
  for (char c : trimmed) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (longestLine(crlf) <= kMaxStreamLine) {
    Check(sameResult(whole, readStream(crlf, step)), "CRLF line ends change the answer", describe(whole));
  }
}

void checkStripANSI(std::string_view text) {
  std::string once = aichannel::stripANSI(text);
  Check(once.size() <= text.size(), "stripping made the text longer", once);
  Check(once.find('\x1b') == std::string::npos, "escape left after stripping", once);
  Check(once.find('\r') == std::string::npos, "carriage return left after stripping", once);
  Check(aichannel::stripANSI(once) == once, "stripping twice changes the text", once);
  Check(!IsValidUTF8(text) || IsValidUTF8(once), "stripping broke valid UTF-8", once);
}

void fuzzOne(std::string_view data) {
  if (data.empty()) return;
  std::string_view output = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 4) {
    case 0: checkText(output, "text"); break;
    case 1: checkJSON(output); break;
    case 2: checkStream(output); break;
    case 3: checkText(output, "yaml"); break;
  }
  checkStripANSI(output);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
