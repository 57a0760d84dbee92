// Shared pieces of the protocol fuzz targets: a byte source that hands the
// input out in small reads, a literal reference framer to compare the real
// readers against, and the check that stops the run on a broken invariant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/protocol/protocol.h"

namespace zelk::fuzz {

// Aborts with the broken invariant, so AFL++ records the input as a crash.
[[noreturn]] inline void Violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %.*s\n%s\n", static_cast<int>(what.size()), what.data(),
               Quote(detail).c_str());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Violated(what, detail);
}

// Whether the bytes are UTF-8 through and through.
inline bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = UTF8Length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Read sizes and the parser's buffer size vary with the input's length, so
// every seed also exercises messages split across reads.
struct Shape {
  size_t readStep;
  size_t bufferSize;
  size_t appendStep;
};

inline Shape ShapeOf(size_t size) {
  static constexpr size_t kBufferSizes[] = {1, 2, 5, 4096};
  return Shape{1 + size % 13, kBufferSizes[(size / 13) % 4], 1 + size % 5};
}

inline protocol::ByteSource SourceOf(std::string_view data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [data, step, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({step, len, data.size() - *pos});
    data.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

// Framing exactly as the protocol words it: bytes are appended one at a time
// and a message ends when the buffer ends with ";;".
struct Framed {
  std::vector<std::string> messages;
  bool unfinished = false;  // the stream ended inside a message
};

inline Framed FrameLiterally(std::string_view data) {
  Framed out;
  std::string current;
  for (char c : data) {
    current += c;
    if (current.size() >= 2 && current.ends_with(";;")) {
      current.resize(current.size() - 2);
      out.messages.push_back(std::move(current));
      current.clear();
    }
  }
  out.unfinished = !current.empty();
  return out;
}

// Every k-th read is a Resync instead of a parse, mirrored in the reference.
inline constexpr size_t kResyncEvery = 5;

// The text ends with protocol white space (the leading "x" keeps the left
// side from being trimmed).
inline bool EndsWithSpace(std::string_view s) {
  std::string guarded = "x" + std::string(s);
  return protocol::TrimUnicodeSpace(guarded).size() != guarded.size();
}

inline constexpr std::string_view kMissingTerminator = "unexpected EOF, missing terminator \";;\"";

template <typename T>
bool SameResult(const Result<T>& a, const Result<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().Message() == b.error().Message();
}

// Reads the input through a Parser in small reads and through a
// MessageBuffer in other pieces; both must agree with the literal framing,
// and the Parser's results with `expected` (one per framed message).
template <typename T, typename Read>
void CheckReaders(std::string_view data, const Framed& framed, const std::vector<Result<T>>& expected, Read read) {
  const Shape shape = ShapeOf(data.size());
  protocol::Parser parser(SourceOf(data, shape.readStep), shape.bufferSize);
  size_t next = 0;
  for (size_t call = 0;; ++call) {
    Check(call <= framed.messages.size() + 1, "parser does not reach the end of the stream");
    if (call % kResyncEvery == kResyncEvery - 1) {
      auto skipped = parser.Resync();
      if (next < framed.messages.size()) {
        Check(skipped.has_value(), "resync failed inside the stream", framed.messages[next]);
        ++next;
        continue;
      }
      Check(!skipped && Is(skipped.error(), ErrEOF), "resync at the end is not EOF");
      break;
    }
    Result<T> got = read(parser);
    if (next < framed.messages.size()) {
      Check(SameResult(got, expected[next]), "parser disagrees with the literal framing", framed.messages[next]);
      ++next;
      continue;
    }
    Check(!got, "parser read a message past the end");
    if (framed.unfinished) {
      Check(got.error().Message() == kMissingTerminator && !Is(got.error(), ErrEOF), "unfinished message not reported",
            got.error().Message());
    } else {
      Check(Is(got.error(), ErrEOF) && got.error().Message() == "EOF", "clean end not reported as EOF",
            got.error().Message());
    }
    break;
  }

  protocol::MessageBuffer buffer;
  std::vector<std::string> messages;
  for (size_t at = 0; at < data.size(); at += shape.appendStep) {
    buffer.Append(data.substr(at, shape.appendStep));
    while (auto m = buffer.Next()) messages.push_back(std::move(*m));
  }
  Check(messages == framed.messages, "message buffer disagrees with the literal framing");
  Check(buffer.HasPartial() == framed.unfinished, "message buffer's partial state is wrong");
  auto eof = buffer.AtEOF();
  Check(eof.has_value() != framed.unfinished, "message buffer's end-of-stream result is wrong");
  Check(!buffer.HasPartial(), "message buffer kept bytes after the end of the stream");
}

}  // namespace zelk::fuzz
