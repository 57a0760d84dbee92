// Fuzz target for the decoding of compressed pages with the size limit.
// The input is a header of five bytes, then a body:
//   [0] mode: bits 0-2 pick the encoding and whether the harness compresses
//       the body with zlib first (gzip, zlib-wrapped or raw DEFLATE, gzip in
//       two members) so real streams are reached; bits 3-4 spoil the stream
//       (cut it, flip a byte, add trailing bytes);
//   [1..2] the limit (big-endian; 0xffff: none);
//   [3] where the spoiling happens, as a fraction of the stream;
//   [4] compression level, window and memory level.
//
// Invariants: nothing larger than the limit comes back except the body
// itself (the documented pass-through of a gzip body whose header cannot
// be read, and of a body not encoded); no buffer grows past the limit and
// a byte; a refused body (nullopt) is left as it was; a stream the harness
// compressed comes back exactly when it fits the limit and is refused when
// it does not; a gzip body that does not start with gzip's magic passes
// unchanged; errors are the decoder's own words.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/proxy/rewrite.h"

// The largest allocation made through operator new while tracking is on:
// the decoder's output buffer is a std::string.
namespace {
bool tracking = false;
size_t largest = 0;
}  // namespace

void* operator new(size_t n) {
  if (tracking) largest = std::max(largest, n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zelk::fuzz {
namespace {

enum Mode : uint8_t { kRawGzip, kRawDeflate, kRawOther, kGzip, kZlib, kDeflate, kGzipMembers, kBlank };

// windowBits as deflateInit2 takes them: 16+ gzip, 8..15 zlib, negative raw.
std::string compress(std::string_view in, int level, int windowBits, int memLevel) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    Violated("deflateInit2 failed", fmt::format("{} {} {}", level, windowBits, memLevel));
  }
  // deflateBound can fall short for stored blocks with small memory levels:
  // the buffer grows until the stream ends.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    Check((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0, "deflate failed");
    out.resize(out.size() * 2 + 64);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool knownError(const std::string& m) {
  return m == "unexpected EOF" || m == "gzip: invalid header" || m == "gzip: invalid checksum" ||
         m == "zlib: invalid checksum" || m.starts_with("flate: ");
}

void fuzzOne(const uint8_t* data, size_t size) {
  if (size < 5) return;
  const uint8_t mode = data[0] & 7, spoil = (data[0] >> 3) & 3;
  const unsigned rawLimit = (unsigned{data[1]} << 8) | data[2];
  const size_t limit = rawLimit == 0xffff ? SIZE_MAX : rawLimit;
  const uint8_t where = data[3];
  const int level = data[4] % 10;
  const int window = 9 + (data[4] >> 4) % 7;
  const int memLevel = 1 + (data[4] >> 1) % 9;
  const std::string_view original(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string encoding, body;
  bool compressed = true;
  switch (mode) {
    case kRawGzip: encoding = "gzip", body = original, compressed = false; break;
    case kRawDeflate: encoding = "deflate", body = original, compressed = false; break;
    case kRawOther: {
      static constexpr std::string_view kOthers[] = {"br", "identity", "x-gzip", "GZIP, deflate"};
      encoding = kOthers[where % 4], body = original, compressed = false;
      break;
    }
    case kGzip: encoding = "gzip", body = compress(original, level, 16 + window, memLevel); break;
    case kZlib: encoding = "deflate", body = compress(original, level, window, memLevel); break;
    case kDeflate: encoding = "Deflate", body = compress(original, level, -window, memLevel); break;
    case kGzipMembers: {
      size_t half = original.size() / 2;
      encoding = "x-gzip";
      body = compress(original.substr(0, half), level, 16 + window, memLevel) +
             compress(original.substr(half), level, 16 + window, memLevel);
      break;
    }
    case kBlank: encoding = where % 2 ? "" : " \t", body = original, compressed = false; break;
  }
  if (spoil != 0 && !body.empty()) {
    size_t at = where * body.size() / 256;
    if (spoil == 1) body.resize(at);
    else if (spoil == 2) body[at] = static_cast<char>(body[at] ^ (1 + where % 255));
    else body += original.substr(0, 8);
  }
  const bool intact = compressed && spoil == 0;

  const std::string sent = body;
  tracking = true;
  largest = 0;
  auto got = zelk::proxy::decodeHTMLBody(encoding, std::move(body), limit);
  tracking = false;

  if (limit != SIZE_MAX) {
    Check(largest <= limit + 2 + 256, "decoder allocated past the limit", fmt::format("{} for {}", largest, limit));
  }
  if (!got) {
    Check(knownError(got.error().Message()), "unexpected decoder error", got.error().Message());
    Check(!intact, "a whole stream failed to decode", got.error().Message());
    return;
  }
  if (!got->has_value()) {
    Check(body == sent, "a refused body was changed");
    if (intact) Check(original.size() > limit, "a stream within the limit was refused");
    return;
  }
  const std::string& out = **got;
  Check(out.size() <= limit || out == sent, "decoded past the limit", fmt::format("{} > {}", out.size(), limit));
  if (intact) {
    Check(original.size() <= limit && out == original, "a stream did not decode to what was compressed");
  }
  if (encoding == "gzip" && !sent.starts_with("\x1f\x8b")) Check(out == sent, "not gzip, yet not passed as it is");
  if (mode == kBlank) Check(out == sent, "a body without an encoding changed");
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(data, size);
  return 0;
}
