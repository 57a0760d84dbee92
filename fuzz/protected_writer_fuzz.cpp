// Fuzz target for the protected writer's parser: the input is a child's
// output. The same bytes written whole, a byte at a time and in pieces must
// give the same terminal output; every write is counted whole; held bytes
// stay within the caps and the output within a fixed growth of the input.
// Scroll-region writes asked for between pieces must be the region itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/overlay/protected_writer.h"

namespace zelk::fuzz {
namespace {

using overlay::FilterConfig;
using overlay::FuncWriter;
using overlay::ProtectedWriter;
using overlay::WriteResult;

constexpr size_t kMaxHeld = std::max(ProtectedWriter::kMaxHeldString, ProtectedWriter::kMaxHeldCSI);

struct Run {
  std::string out;
  std::vector<std::string> regions;
  bool inRegion = false;
  FuncWriter sink{[this](std::string_view d) -> WriteResult {
    (inRegion ? regions.emplace_back() : out).append(d);
    return {d.size(), std::nullopt};
  }};
};

void feed(std::string_view in, size_t step, int height, int protect, Run& run, bool regions) {
  auto w = ProtectedWriter::New(run.sink, 80, height, FilterConfig{.ProtectBottomRows = protect});
  for (size_t i = 0; i < in.size(); i += step) {
    std::string_view piece = in.substr(i, step);
    WriteResult r = w->Write(piece);
    Check(r.count == piece.size() && r.ok(), "write not counted whole");
    Check(w->HeldBytes() <= kMaxHeld, "held bytes past the cap", fmt::format("{}", w->HeldBytes()));
    if (regions && (static_cast<unsigned char>(piece[0]) & 7) == 0) {
      run.inRegion = true;
      w->EnforceScrollRegion();
      run.inRegion = false;
    }
  }
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  if (size < 2) return 0;
  int height = 1 + data[0] % 60;
  int protect = data[1] % 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  Run whole, bytes, pieces, withRegions;
  feed(in, in.size() + 1, height, protect, whole, false);
  feed(in, 1, height, protect, bytes, false);
  feed(in, 1 + size % 13, height, protect, pieces, false);
  Check(bytes.out == whole.out, "byte-at-a-time output differs", in);
  Check(pieces.out == whole.out, "output in pieces differs", in);
  Check(whole.out.size() <= 8 * in.size() + 64, "output grew past the bound", in);

  feed(in, 1 + size % 7, height, protect, withRegions, true);
  std::string region = fmt::format("\0337\033[1;{}r\0338", std::max(1, height - protect));
  for (const auto& r : withRegions.regions) {
    Check(r.empty() || r == region, "region write is not the region", r);
  }
  return 0;
}
