#include "internal/proxy/notifier.h"

#include "internal/base/log.h"

namespace zelk::proxy {

std::unique_ptr<OverlayNotifier> NewOverlayNotifier() { return std::make_unique<OverlayNotifier>(); }

void OverlayNotifier::SetEndpoint(std::string socketPath) {
  std::unique_lock lock(mu_);
  enabled_ = !socketPath.empty();
  socketPath_ = std::move(socketPath);
}

std::string OverlayNotifier::GetEndpoint() const {
  std::shared_lock lock(mu_);
  return socketPath_;
}

bool OverlayNotifier::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

Result<> OverlayNotifier::NotifyPanelMessage(const std::string& proxyID, const PanelMessage& message) {
  return send("panel_message", proxyID, ToJson(message));
}

Result<> OverlayNotifier::NotifySketch(const std::string& proxyID, const SketchEntry& sketch) {
  return send("sketch", proxyID, ToJson(sketch));
}

Result<> OverlayNotifier::NotifyInteraction(const std::string& proxyID, const InteractionEvent& interaction) {
  return send("interaction", proxyID, ToJson(interaction));
}

Result<> OverlayNotifier::NotifyCustom(const std::string& proxyID, const std::string& eventType,
                                       const nlohmann::json& data) {
  return send(eventType, proxyID, nlohmann::ordered_json::parse(data.dump()));
}

Result<> OverlayNotifier::TypeToOverlay(const std::string&, bool) {
  if (!IsEnabled()) return {};
  return Fail("overlay delivery not available yet");
}

Result<> OverlayNotifier::SendKeyToOverlay(const std::string&, bool, bool, bool) {
  if (!IsEnabled()) return {};
  return Fail("overlay delivery not available yet");
}

Result<> OverlayNotifier::send(const std::string& type, const std::string&, nlohmann::ordered_json) {
  if (!IsEnabled()) {
    Logf("[OverlayNotifier] not enabled or no client, dropping event type={}", type);
    return {};
  }
  return Fail("overlay delivery not available yet");
}

}  // namespace zelk::proxy
