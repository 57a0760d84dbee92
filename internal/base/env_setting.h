// Numeric settings read from the environment: a bound that the user may
// raise or lower, with a default when the variable is unset or unusable.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace zelk {

// The variable as a positive whole number, else the default: unset or empty
// silently, anything else (0, a sign, a unit, junk) with one log line.
inline size_t PositiveFromEnv(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view text = TrimSpace(v);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) {
    Logf("{} {} is not a positive whole number; using {}", name, Quote(v), fallback);
    return fallback;
  }
  return n;
}

}  // namespace zelk
