// Forwards page events (panel messages, sketches) from a proxy to the
// terminal wrapper's control server, which types them into the AI tool. The
// control server listens on a Unix socket and speaks HTTP; the notifier
// starts without an endpoint (disabled) until the daemon gives it one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::proxy {

// How long a post may take, the response headers included.
inline constexpr std::chrono::milliseconds kOverlayRequestTimeout = std::chrono::seconds(5);

class OverlayNotifier {
 public:
  explicit OverlayNotifier(std::chrono::milliseconds requestTimeout = kOverlayRequestTimeout)
      : requestTimeout_(requestTimeout) {}

  // An empty path disables the notifier.
  void SetEndpoint(std::string socketPath);
  std::string GetEndpoint() const;
  bool IsEnabled() const;

  // The overlay's response status (2xx: queued for typing; 503: its typing
  // queue is full), or 0 when the notifier is disabled and the message was
  // dropped. Blocks until the overlay answers or the time limit passes.
  Result<int> NotifyPanelMessage(const std::string& proxyID, const PanelMessage& message);
  Result<> NotifySketch(const std::string& proxyID, const SketchEntry& sketch);
  Result<> NotifyInteraction(const std::string& proxyID, const InteractionEvent& interaction);
  Result<> NotifyCustom(const std::string& proxyID, const std::string& eventType, const nlohmann::json& data);
  // Asks the overlay to type text (and Enter) into the wrapped tool.
  Result<> TypeToOverlay(const std::string& text, bool enter);
  Result<> SendKeyToOverlay(const std::string& key, bool ctrl, bool alt, bool shift);

 private:
  // The response status; 0 when disabled.
  Result<int> send(const std::string& type, const std::string& proxyID, nlohmann::ordered_json data);
  // The socket path while enabled. A post uses the path it read here, so
  // an endpoint changed meanwhile takes effect from the next post.
  std::optional<std::string> endpoint() const;

  const std::chrono::milliseconds requestTimeout_;
  mutable std::shared_mutex mu_;
  std::string socketPath_;
  bool enabled_ = false;
};

std::unique_ptr<OverlayNotifier> NewOverlayNotifier(std::chrono::milliseconds requestTimeout = kOverlayRequestTimeout);

}  // namespace zelk::proxy
