// Time and duration texts shared by the daemon and the MCP tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelk {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Nanos = std::chrono::nanoseconds;

SysTime Now();
// Now as nanoseconds since the Unix epoch: a value an atomic can hold, and a
// number that grows, for ids that must not repeat within a process.
int64_t NowUnixNanos();

// RFC 3339 in local time with up to nine fractional digits, trailing zeros
// dropped, "Z" for a zero offset: 2024-05-01T12:00:00.5+02:00. The zero
// SysTime{} (never set) is written as 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(SysTime t);
inline constexpr SysTime kZeroTime{};

// Parses RFC 3339 with optional fractional seconds; the error names the part
// that did not parse, as: parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "x" as "2006".
Result<SysTime> ParseRFC3339(std::string_view text);

// Duration texts such as "300ms", "1h30m", "-2.5s" (units ns, us, µs, ms, s,
// m, h); fails with: time: invalid duration "x".
Result<Nanos> ParseDuration(std::string_view text);

// "%dms" under 1 s (truncated), then "%.1fs", "%.1fm" and, from one hour,
// "%.1fh".
std::string FormatDurationOneDecimal(Nanos d);

// As Go's time.Duration.String: 0s, 999ns, 1.5µs, 1.234567ms, 2.25s, 1m30s,
// 1h0m0s, -1.5s (exact: fractions keep every nonzero digit).
std::string FormatGoDuration(Nanos d);

// A duration means that long before now; otherwise an RFC 3339 time; the
// RFC 3339 parser's error when neither fits.
Result<SysTime> ParseTimeOrDuration(std::string_view text);

}  // namespace zelk
