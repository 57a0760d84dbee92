// ProtectedWriter::Write in bytes per second, on plain text and on output
// like a full-screen tool's (colours, absolute moves, line erases, titles),
// in 32 KiB chunks as the wrapper reads the pseudo-terminal; a plain copy of
// the same chunks is the floor.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/overlay/protected_writer.h"

namespace {

using zelk::overlay::FilterConfig;
using zelk::overlay::FuncWriter;
using zelk::overlay::ProtectedWriter;
using zelk::overlay::WriteResult;

constexpr size_t kChunk = 32 << 10;
// A minimum, not an exact size: the generators stop after the first whole line that reaches 4 MiB.
constexpr size_t kTotal = 4 << 20;

std::string plainText() {
  std::string s;
  for (int i = 0; s.size() < kTotal; ++i) s += fmt::format("line {} of some ordinary program output text\r\n", i);
  return s;
}

// The line number drives the variety. For i = 350 the row is 1 + 350 % 60 = 51 and the colour 350
// % 256 = 94; 350 divides by both 50 and 7, so that line also gets the title group and the
// relative moves.
std::string mixed() {
  std::string s;
  for (int i = 0; s.size() < kTotal; ++i) {
    s += fmt::format("\033[{};1H\033[2K\033[38;5;{}m{:4}\033[0m ", 1 + i % 60, i % 256, i);
    s += "\033[1mconst\033[22m auto value = \033[32m\"text\"\033[39m; // comment";
    if (i % 50 == 0) s += "\033]0;editing file.cpp\007\033[?25l\033[?1049h";
    if (i % 7 == 0) s += "\033[5B\033[3A\r\n";
  }
  return s;
}

void run(benchmark::State& state, const std::string& data) {
  size_t sunk = 0;
  FuncWriter sink([&](std::string_view d) -> WriteResult {
    sunk += d.size();
    return {d.size(), std::nullopt};
  });
  // Built once outside the timed loop, so construction is not measured and the writer's state
  // carries over from one iteration to the next.
  auto w = ProtectedWriter::New(sink, 120, 40, FilterConfig{});
  for (auto _ : state) {
    // Chunks are cut at fixed offsets, so a boundary can fall inside an escape sequence; substr
    // shortens the last one.
    for (size_t i = 0; i < data.size(); i += kChunk) w->Write(std::string_view(data).substr(i, kChunk));
  }
  benchmark::DoNotOptimize(sunk);
  // Counts the bytes handed to Write, not those that reached the sink.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_PlainText(benchmark::State& state) { run(state, plainText()); }
void BM_Mixed(benchmark::State& state) { run(state, mixed()); }

void BM_CopyFloor(benchmark::State& state) {
  std::string data = mixed();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += kChunk) {
      size_t n = std::min(kChunk, data.size() - i);
      std::memcpy(buf.data(), data.data() + i, n);
      // Makes the compiler treat the copied bytes as used; otherwise it could drop the memcpy.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_PlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
