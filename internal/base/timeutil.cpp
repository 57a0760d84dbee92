/*
 * Reads the clock and converts times and durations to and from text, with nanoseconds as the
 * common unit. Timestamps are printed in the local zone but parsed to UTC, with their offset
 * subtracted, so a printed time reads back as the same instant. The parsers return an error that
 * quotes the whole input, and they accept nothing left over at its end. ParseTimeOrDuration ties
 * the two parsers together, measuring a duration back from the current time.
 */
#include "internal/base/timeutil.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace zelk {

SysTime Now() { return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now()); }

int64_t NowUnixNanos() { return Now().time_since_epoch().count(); }

std::string FormatRFC3339Nano(SysTime t) {
  using namespace std::chrono;
  // The zero time has a fixed text and skips the local zone conversion below.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  // Floor, not truncation, keeps the fraction non-negative before 1970: a quarter second before
  // the epoch gives secs -1 and frac 750000000.
  auto secs = floor<seconds>(t);
  long long frac = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000", then ".05"
    // once the trailing zeros go.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first, so that division and remainder work on a magnitude: -12600 seconds
    // prints as "-03:30".
    off = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last, so January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399: y = -1 gives era -1 and
  // yoe 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view text) {
  // Appears only in error texts; the parsing order is fixed by the calls below, which pass fail
  // the matching piece of this layout.
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = text;
  auto fail = [&](std::string_view element) {
    return Fail(Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(text), Quote(kLayout), Quote(rest),
                       Quote(element)));
  };
  // Takes exactly n digits and consumes them only on success, so a failure message quotes rest
  // from the start of the bad number: "1x" for the month in "2024-1x".
  auto number = [&](size_t n, int& out) {
    if (rest.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      out = out * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year)) return fail("2006");
  if (!literal('-')) return fail("-");
  if (!number(2, month)) return fail("01");
  if (!literal('-')) return fail("-");
  if (!number(2, day)) return fail("02");
  if (!literal('T') && !literal('t')) return fail("T");
  if (!number(2, hour)) return fail("15");
  if (!literal(':')) return fail(":");
  if (!number(2, minute)) return fail("04");
  if (!literal(':')) return fail(":");
  if (!number(2, second)) return fail("05");
  long long nanos = 0;
  if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
    rest.remove_prefix(1);
    size_t n = 0;
    long long scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0 and further ones are consumed but dropped, without rounding.
      if (scale > 0) nanos += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 0) return fail("Z07:00");
    rest.remove_prefix(n);
  }
  long offset = 0;
  if (literal('Z') || literal('z')) {
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return fail("Z07:00");
    offset = sign * (oh * 3600L + om * 60L);
  } else {
    return fail("Z07:00");
  }
  if (!rest.empty()) {
    return Fail(Errorf("parsing time {}: extra text: {}", Quote(text), Quote(rest)));
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return Fail(Errorf("parsing time {}: month out of range", Quote(text)));
  // The month must be checked first, as it indexes kDays. The table allows 29 days in February,
  // and the leap test then rejects the 29th in ordinary years.
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return Fail(Errorf("parsing time {}: day out of range", Quote(text)));
  }
  if (hour > 23) return Fail(Errorf("parsing time {}: hour out of range", Quote(text)));
  if (minute > 59) return Fail(Errorf("parsing time {}: minute out of range", Quote(text)));
  if (second > 59) return Fail(Errorf("parsing time {}: second out of range", Quote(text)));
  // The offset is local time minus UTC, hence subtracted: 12:00+02:00 is stored as 10:00 UTC.
  long long secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                   hour * 3600LL + minute * 60LL + second - offset;
  return SysTime(Nanos(secs * 1000000000LL + nanos));
}

// Sums number and unit pairs: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 ns. One sign may lead and
// covers the whole sum; a later one, as in "1h-30m", becomes part of the unit and is rejected.
Result<Nanos> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit, signed or not; "5" fails with a missing unit.
  if (s == "0") return Nanos(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      digits = true;
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(text)));
    else return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(text)));
    total += value * scale;
    // Checked before the conversion below, because llroundl has no defined result for a value
    // outside its range.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  auto ns = static_cast<int64_t>(std::llroundl(total));
  return Nanos(negative ? -ns : ns);
}

std::string FormatDurationOneDecimal(Nanos d) {
  using namespace std::chrono;
  // Negative durations also end here, whatever their size: -5 s prints as "-5000ms". Milliseconds
  // are truncated, while the branches below round.
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  double secs = duration<double>(d).count();
  // The unit is chosen before rounding, so 59.96 s prints as "60.0s", not as minutes.
  if (d < seconds(60)) return fmt::format("{:.1f}s", secs);
  if (d >= hours(1)) return fmt::format("{:.1f}h", secs / 3600);
  return fmt::format("{:.1f}m", secs / 60);
}

namespace {

// The digits of v mod 10^prec after a ".", trailing zeros dropped (nothing
// when they are all zero); v becomes v / 10^prec.
std::string fractionDigits(uint64_t& v, int prec) {
  // The loop runs through all prec digits even when they are zero, since it also divides v for the
  // caller: v = 1500 with prec 3 returns ".5" and leaves 1.
  std::string digits(static_cast<size_t>(prec), '0');
  bool any = false;
  for (int i = prec - 1; i >= 0; --i) {
    auto digit = v % 10;
    any = any || digit != 0;
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (!any) return "";
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

std::string FormatGoDuration(Nanos d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Unsigned, so that the most negative duration has a magnitude too.
  uint64_t v = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (v < 1'000) return sign + std::to_string(v) + "ns";
  if (v < 1'000'000) {
    // Must run before v is printed, as it reduces v to whole units; joining both in one expression
    // would make the result depend on evaluation order.
    auto frac = fractionDigits(v, 3);
    return sign + std::to_string(v) + frac + "µs";
  }
  if (v < 1'000'000'000) {
    auto frac = fractionDigits(v, 6);
    return sign + std::to_string(v) + frac + "ms";
  }
  // From here v counts whole seconds. For 3661500000000 ns, v is 3661 and frac ".5": the text
  // grows leftwards from "1.5s" to "1m1.5s" and "1h1m1.5s".
  auto frac = fractionDigits(v, 9);
  std::string text = std::to_string(v % 60) + frac + "s";
  v /= 60;
  if (v > 0) {
    text = std::to_string(v % 60) + "m" + text;
    v /= 60;
    if (v > 0) text = std::to_string(v) + "h" + text;
  }
  return sign + text;
}

Result<SysTime> ParseTimeOrDuration(std::string_view text) {
  // A timestamp cannot pass as a duration, since the "-" after its year is an unknown unit. "10m"
  // means ten minutes ago and "-10m" ten minutes ahead; text that fits neither form gets the
  // timestamp parser's error.
  if (auto d = ParseDuration(text)) return Now() - *d;
  return ParseRFC3339(text);
}

}  // namespace zelk
