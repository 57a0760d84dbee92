/*
 * Moves each proxy through a map by id: the id is reserved, the server is built and started, and
 * only then can Get and List see it. mu_ guards the map and the reservations but is not held
 * across a server's Start or Stop, so a slow proxy does not block lookups. Stop and Shutdown share
 * the private stop, which removes the entry.
 */
#include "internal/proxy/manager.h"

#include <thread>

namespace zelk::proxy {

Result<std::shared_ptr<ProxyServer>> ProxyManager::Create(const Context& ctx, const ProxyConfig& config) {
  if (shuttingDown_) return Fail("proxy manager is shutting down");
  {
    std::lock_guard lock(mu_);
    // Check and reservation share one lock, so of two overlapping calls with one id only one gets
    // past here.
    if (proxies_.contains(config.ID) || creating_.contains(config.ID)) return Fail(Error(ErrProxyExists));
    creating_[config.ID] = 1;
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    creating_.erase(config.ID);
  };
  auto server = NewProxyServer(config);
  if (!server) {
    release();
    return Fail(server.error());
  }
  std::shared_ptr<ProxyServer> proxy = std::move(*server);
  if (auto started = proxy->Start(ctx); !started) {
    release();
    return Fail(started.error());
  }
  {
    std::lock_guard lock(mu_);
    // With a gap between these two steps, another Create could take the id.
    creating_.erase(config.ID);
    proxies_[config.ID] = proxy;
  }
  ++activeCount_;
  ++totalStarted_;
  return proxy;
}

Result<std::shared_ptr<ProxyServer>> ProxyManager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(id);
  if (it == proxies_.end()) return Fail(Error(ErrProxyNotFound));
  return it->second;
}

Result<> ProxyManager::Stop(const Context& ctx, const std::string& id) { return stop(ctx, id, false); }

Result<> ProxyManager::stop(const Context& ctx, const std::string& id, bool keepCaptures) {
  auto proxy = Get(id);
  if (!proxy) return Fail(proxy.error());
  // However the stop went (a proxy that had already ended, a ctx that ran
  // out), the proxy no longer serves: its id is free again.
  auto stopped = (*proxy)->Stop(ctx);
  if (!keepCaptures) (*proxy)->RemoveCaptures();
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(id);
    // Meanwhile another stop may have removed this proxy and a Create reused the id; comparing
    // pointers spares the newcomer, and overlapping stops lower the count once.
    if (it != proxies_.end() && it->second == *proxy) {
      proxies_.erase(it);
      removed = true;
    }
  }
  if (removed) --activeCount_;
  return stopped;
}

std::vector<std::shared_ptr<ProxyServer>> ProxyManager::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ProxyServer>> out;
  out.reserve(proxies_.size());
  for (const auto& [id, proxy] : proxies_) out.push_back(proxy);
  return out;
}

Result<> ProxyManager::Shutdown(const Context& ctx, bool keepCaptures) {
  Result<> result;
  // A concurrent call waits here for the first; calls after the first return the default result,
  // not its errors.
  std::call_once(shutdownOnce_, [&] {
    shuttingDown_ = true;
    std::mutex errorsMu;
    std::vector<Error> errors;
    std::vector<std::thread> stops;
    // List returns a copy, so the stop threads can take mu_ and erase entries during this loop.
    for (const auto& proxy : List()) {
      if (!proxy->IsRunning()) {
        if (!keepCaptures) proxy->RemoveCaptures();
        continue;
      }
      stops.emplace_back([&, id = proxy->ID()] {
        if (auto r = stop(ctx, id, keepCaptures); !r) {
          std::lock_guard lock(errorsMu);
          errors.push_back(r.error());
        }
      });
    }
    // Each stop gives up when ctx ends, so joining does not outlast it by
    // more than a moment.
    for (auto& t : stops) t.join();
    if (!errors.empty()) {
      result = Fail(Error::Join(errors));
    } else if (auto err = ctx.Err()) {
      result = Fail(*err);
    }
  });
  return result;
}

}  // namespace zelk::proxy
