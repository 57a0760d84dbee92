// RingBuffer::Write for chunk sizes from 64 B to 64 KiB, in bytes per
// second, beside a memcpy of the same chunks into a buffer of the same size
// (the floor a write cannot beat). After the table, one line per size:
// ring_write_vs_memcpy_<size>: write's rate over memcpy's.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/process/ring_buffer.h"

namespace {

using zelk::process::kDefaultBufferSize;
using zelk::process::RingBuffer;

void BM_RingBufferWrite(benchmark::State& state) {
  RingBuffer rb(kDefaultBufferSize);
  std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(rb.Write(chunk));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingBufferWrite)->RangeMultiplier(4)->Range(64, 64 << 10);

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> storage(kDefaultBufferSize);
  std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + chunk.size() > storage.size()) pos = 0;
    std::memcpy(storage.data() + pos, chunk.data(), chunk.size());
    benchmark::ClobberMemory();
    pos += chunk.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(64, 64 << 10);

// The console table as usual, plus each run's rate kept for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int size = 64; size <= (64 << 10); size *= 4) {
    auto w = reporter.rates.find(fmt::format("BM_RingBufferWrite/{}", size));
    auto m = reporter.rates.find(fmt::format("BM_Memcpy/{}", size));
    if (w == reporter.rates.end() || m == reporter.rates.end()) continue;
    fmt::print("ring_write_vs_memcpy_{}: {:.2f}  (write {:.2f} GiB/s, memcpy {:.2f} GiB/s)\n", size,
               w->second / m->second, w->second / (1 << 30), m->second / (1 << 30));
  }
  benchmark::Shutdown();
  return 0;
}
