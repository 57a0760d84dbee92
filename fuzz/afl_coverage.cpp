// Edge coverage for AFL++ from GCC's own instrumentation.
//
// The units under test are compiled with -fsanitize-coverage=trace-pc, which
// calls __sanitizer_cov_trace_pc at the start of every basic block. Each
// block is named by a hash of its offset in the executable, and the
// transition is recorded through __afl_trace, the AFL++ runtime's edge
// counter (previous block ^ current block, as AFL's own instrumentation
// does), so afl-fuzz sees the same kind of map it would get from its
// compiler plugin. This file itself is compiled without instrumentation.
#include <cstdint>

extern "C" {
void __afl_trace(uint32_t location);
extern const char __executable_start;

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  auto offset = static_cast<uint32_t>(pc - reinterpret_cast<uintptr_t>(&__executable_start));
  // Fibonacci hashing spreads nearby blocks over the 64 KiB map.
  __afl_trace((offset * 0x9E3779B1u) >> 16);
}
}
