// The registry of running proxies by id. The daemon owns one for its whole
// life; it creates and starts proxies, finds them, stops and removes them,
// and stops them all at shutdown. The zero value is a usable empty manager.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proxy/server.h"

namespace zelk::proxy {

inline constexpr ErrorId ErrProxyExists{"proxy already exists"};
inline constexpr ErrorId ErrProxyNotFound{"proxy not found"};

class ProxyManager {
 public:
  // Creates and starts a proxy under config.ID; read its ListenAddr after,
  // the port may differ from the one asked for.
  Result<std::shared_ptr<ProxyServer>> Create(const Context& ctx, const ProxyConfig& config);
  Result<std::shared_ptr<ProxyServer>> Get(const std::string& id) const;
  // Stops the proxy gracefully within ctx and removes it, also when the stop
  // fails (its error is returned): a proxy that failed to stop, or had
  // already ended, no longer serves and must not hold its id. The stop is
  // final: the image files its pages sent are removed.
  Result<> Stop(const Context& ctx, const std::string& id);
  std::vector<std::shared_ptr<ProxyServer>> List() const;
  int64_t ActiveCount() const { return activeCount_; }
  int64_t TotalStarted() const { return totalStarted_; }
  // Stops every running proxy in parallel (once); proxies that are not
  // running stay registered. keepCaptures: the proxies are to come back
  // (a daemon that persists them), so their image files stay for them;
  // otherwise they are removed.
  Result<> Shutdown(const Context& ctx, bool keepCaptures = false);

 private:
  Result<> stop(const Context& ctx, const std::string& id, bool keepCaptures);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProxyServer>> proxies_;
  // Ids being created right now: a second Create of one of them fails
  // without starting a server.
  std::map<std::string, int> creating_;
  std::atomic<int64_t> activeCount_{0};
  std::atomic<int64_t> totalStarted_{0};
  std::once_flag shutdownOnce_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace zelk::proxy
