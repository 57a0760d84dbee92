// The upstream side of forwarding: the pool of idle keep-alive connections
// to the target, and the proxy's one deadline timer that cancels the
// operations of a connection whose limit has passed (server_impl.h tells
// how the timer stays cheap).
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "internal/base/text.h"
#include "internal/proxy/forward.h"

namespace zelk::proxy {

Error NetError(std::string_view op, std::string_view where, const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) {
    return Error(ErrConnectionRefused, fmt::format("dial tcp {}: connect: connection refused", where));
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return Error(ErrHostNotFound, fmt::format("dial tcp: lookup {}: no such host", where));
  }
  if (ec == http::error::partial_message || ec == asio::error::eof) return Error(fmt::format("{}: unexpected EOF", op));
  return Error(fmt::format("{} {}: {}", op, where, ToLower(ec.message())));
}

namespace {
// An idle connection whose peer has closed it reads end-of-file at once;
// finding that before reuse saves a failed request (dev servers close idle
// connections after a few seconds).
bool stillOpen(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

std::shared_ptr<Upstream> UpstreamPool::Take(bool probe) {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->socket.is_open() && (!probe || stillOpen(conn->socket))) {
      conn->reused = true;
      return conn;
    }
  }
  return nullptr;
}

void UpstreamPool::Put(std::shared_ptr<Upstream> conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void UpstreamPool::CloseAll() {
  std::vector<std::shared_ptr<Upstream>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  // Idle sockets have no operation pending; closing them here is safe.
  for (auto& c : idle) {
    boost::system::error_code ec;
    c->socket.close(ec);
  }
}

Deadlines::Handle Deadlines::Add(Entry entry) {
  std::lock_guard lock(mu_);
  SteadyTime at{SteadyTime::duration(entry.state->at.load())};
  auto h = entries_.insert(entries_.end(), std::move(entry));
  if (!armed_ || at < *armed_) armLocked(at);
  return h;
}

void Deadlines::Remove(Handle h) {
  std::lock_guard lock(mu_);
  entries_.erase(h);
  // The timer stays set: when it goes off with nothing due it sets itself
  // for what is left, which is cheaper than moving it on every removal.
}

void Deadlines::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  timer_.reset();
}

void Deadlines::sooner(SteadyTime at) {
  std::lock_guard lock(mu_);
  if (!armed_ || at < *armed_) armLocked(at);
}

void Deadlines::armLocked(SteadyTime at) {
  if (closed_) return;
  if (!timer_) timer_.emplace(ioc_);
  armed_ = at;
  armedAt_.store(at.time_since_epoch().count());
  timer_->expires_at(at);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) expire();
  });
}

void Deadlines::expire() {
  std::lock_guard lock(mu_);
  // Cleared before the entries are read: an owner that moves its deadline
  // meanwhile either is seen here or sees no timer and sets it itself.
  armed_.reset();
  armedAt_.store(std::numeric_limits<SteadyTime::rep>::max());
  auto now = std::chrono::steady_clock::now();
  std::optional<SteadyTime> next;
  for (auto& e : entries_) {
    if (e.state->fired.load()) continue;
    SteadyTime at{SteadyTime::duration(e.state->at.load())};
    if (at <= now) {
      e.state->fired.store(true);
      auto upstream = e.upstream.lock();
      auto client = e.client.lock();
      if (upstream || client) {
        // The operation may finish before the cancel runs; a disarmed limit
        // must not cancel whatever the connection does next.
        asio::post(e.ex, [upstream, client, state = e.state] {
          if (!state->armed) return;
          boost::system::error_code ignored;
          if (upstream) upstream->cancel(ignored);
          if (client) client->cancel(ignored);
        });
      }
    } else if (!next || at < *next) {
      next = at;
    }
  }
  if (next) armLocked(*next);
}

}  // namespace zelk::proxy
