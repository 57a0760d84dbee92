// What one page connection may send to be typed into the AI tool. A panel
// message is typed a character at a time into the developer's terminal, so
// a page (or a script in it) that sends long or many messages could keep
// the tool busy for hours: each connection gets a size per message and a
// number of messages per window. A message over either bound is refused
// with the reason, which the proxy sends back to the page.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/env_setting.h"

namespace zelk::proxy {

struct PanelLimits {
  size_t maxBytes = 16 * 1024;
  size_t maxMessages = 5;  // within one window
  std::chrono::milliseconds window = std::chrono::seconds(10);
};

inline constexpr const char* kPanelMaxBytesEnv = "ZELK_PROXY_PANEL_MAX_BYTES";
inline constexpr const char* kPanelRateEnv = "ZELK_PROXY_PANEL_MESSAGES_PER_10S";

// The defaults, or what the environment sets.
inline PanelLimits PanelLimitsFromEnv() {
  PanelLimits l;
  l.maxBytes = PositiveFromEnv(kPanelMaxBytesEnv, l.maxBytes);
  l.maxMessages = PositiveFromEnv(kPanelRateEnv, l.maxMessages);
  return l;
}

class PanelBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PanelBudget(PanelLimits limits = PanelLimitsFromEnv()) : limits_(limits) {}

  // Nothing when a message of this many bytes may go now (it is counted);
  // otherwise why not, in words for the page. Refused messages count for
  // nothing.
  std::optional<std::string> Admit(size_t bytes, Clock::time_point now) {
    if (bytes > limits_.maxBytes) {
      return fmt::format("message too long: {} bytes, at most {} bytes", bytes, limits_.maxBytes);
    }
    while (!recent_.empty() && now - recent_.front() >= limits_.window) recent_.pop_front();
    if (recent_.size() >= limits_.maxMessages) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(recent_.front() + limits_.window - now);
      return fmt::format("too many messages: at most {} every {} s; try again in {} s", limits_.maxMessages,
                         std::chrono::ceil<std::chrono::seconds>(limits_.window).count(),
                         std::max<int64_t>(wait.count(), 1));
    }
    recent_.push_back(now);
    return std::nullopt;
  }

 private:
  PanelLimits limits_;
  std::deque<Clock::time_point> recent_;  // when the admitted messages of the window came
};

}  // namespace zelk::proxy
