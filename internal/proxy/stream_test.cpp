// Bodies streaming through the proxy both ways, and the limits on how long
// the browser and the target may keep the proxy waiting. In the streaming
// tests one side sends its next piece only once the other side has seen the
// previous one, so a proxy that holds bytes back leaves the test waiting
// (and failing) rather than measuring how late they come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/proxy/proxy_test_util.h"
#include "internal/proxy/server.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SeenRequest;
using testing::Target;
using zelk::testing::WaitUntil;
using namespace std::chrono_literals;

std::unique_ptr<ProxyServer> startProxy(ProxyConfig config) {
  if (config.ID.empty()) config.ID = "app";
  auto server = NewProxyServer(config);
  EXPECT_TRUE(server) << server.error().Message();
  auto started = (*server)->Start(Context::Background());
  EXPECT_TRUE(started) << started.error().Message();
  return std::move(*server);
}

int portOf(const ProxyServer& s) {
  auto addr = s.ListenAddr();
  return std::atoi(addr.c_str() + addr.rfind(':') + 1);
}

// How far one side has got, for the other side to wait on.
class Steps {
 public:
  void Reach(int n) {
    std::lock_guard lock(mu_);
    reached_ = std::max(reached_, n);
    cv_.notify_all();
  }
  // False when step n is not reached within 30 s or the test gave up.
  bool Await(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return reached_ >= n || abandoned_; });
    return reached_ >= n;
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  // Declared after the target, so a failing test does not leave it waiting.
  struct AbandonOnExit {
    Steps& steps;
    ~AbandonOnExit() { steps.Abandon(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool abandoned_ = false;
};

// A target that serves its first connection with the test's own function,
// given the socket, the request head and what came of the body with it.
class RawTarget {
 public:
  using Serve = std::function<void(int fd, const std::string& head, std::string body)>;
  explicit RawTarget(Serve serve) : fd_(testing::listenLoopback()), port_(testing::portOfFd(fd_)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conn_ = c;
      timeval limit{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string got;
      char buf[16384];
      size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (end != std::string::npos) serve(c, got.substr(0, end + 4), got.substr(end + 4));
      ::close(c);
    });
  }
  ~RawTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_, port_;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// The body bytes in raw so far: as they are, or the data of the chunks
// (of a chunk not yet whole, what has come of it).
std::string bodySoFar(std::string_view raw, bool chunked) {
  if (!chunked) return std::string(raw);
  std::string out;
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t n = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    raw.remove_prefix(eol + 2);
    out.append(raw.substr(0, n));
    if (raw.size() < n + 2) return out;
    raw.remove_prefix(n + 2);
  }
}

// Reads from fd into got until want(got) holds; false when the connection
// ends first or 30 s pass without a byte.
bool readUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& want) {
  char buf[16384];
  while (!want(got)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string frame(const std::string& piece, bool chunked) {
  return chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
}

std::string joined(const std::vector<std::string>& pieces, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += pieces[i];
  return out;
}

// An answer the target sends in pieces reaches the browser piece by piece,
// chunked (server-sent events) or with a declared length, and is logged
// as before.
TEST(ProxyStreaming, AnswersGoOutAsTheyCome) {
  const std::vector<std::string> pieces = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    Steps browser;  // pieces the browser has
    RawTarget target([&](int fd, const std::string&, std::string) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : fmt::format("Content-Length: {}\r\n\r\n", joined(pieces, pieces.size()).size());
      testing::writeAll(fd, head);
      for (size_t i = 0; i < pieces.size(); ++i) {
        testing::writeAll(fd, frame(pieces[i], chunked));
        if (!browser.Await(static_cast<int>(i + 1))) return;
      }
      if (chunked) testing::writeAll(fd, "0\r\n\r\n");
    });
    Steps::AbandonOnExit giveUp{browser};
    auto server = startProxy({.TargetURL = target.URL()});
    int port = portOf(*server);
    int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    testing::writeAll(fd, "GET /events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    std::string got;
    auto body = [&](const std::string& raw) {
      size_t end = raw.find("\r\n\r\n");
      return end == std::string::npos ? std::string() : bodySoFar(std::string_view(raw).substr(end + 4), chunked);
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string want = joined(pieces, i + 1);
      ASSERT_TRUE(readUntil(fd, got, [&](const std::string& raw) { return body(raw).starts_with(want); }))
          << "piece " << i << " was held back; the browser has: " << got;
      browser.Reach(static_cast<int>(i + 1));
    }
    if (chunked) {
      EXPECT_TRUE(readUntil(fd, got, [](const std::string& raw) { return raw.ends_with("0\r\n\r\n"); })) << got;
    }
    EXPECT_EQ(body(got), joined(pieces, pieces.size()));
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return !server->Logger()->Query(LogFilter{}).empty(); }));
    auto entries = server->Logger()->Query(LogFilter{});
    ASSERT_TRUE(entries[0].HTTP);
    EXPECT_EQ(entries[0].HTTP->ResponseBody, joined(pieces, pieces.size()));
  }
}

// A request body the browser sends in pieces reaches the target piece by
// piece, chunked or with a declared length too long to be logged, with its
// framing kept.
TEST(ProxyStreaming, RequestBodiesGoOutAsTheyCome) {
  const std::vector<std::string> pieces = {std::string(4000, 'a'), std::string(4000, 'b'), std::string(4000, 'c')};
  const std::string whole = joined(pieces, pieces.size());
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    Steps targetHas;
    std::string seenHead;
    RawTarget target([&](int fd, const std::string& head, std::string raw) {
      seenHead = head;
      for (size_t i = 0; i < pieces.size(); ++i) {
        std::string want = joined(pieces, i + 1);
        if (!readUntil(fd, raw, [&](const std::string& r) { return bodySoFar(r, chunked).starts_with(want); })) return;
        targetHas.Reach(static_cast<int>(i + 1));
      }
      if (chunked && !readUntil(fd, raw, [](const std::string& r) { return r.ends_with("0\r\n\r\n"); })) return;
      testing::writeAll(fd, Target::Response(200, "text/plain", "ok"));
    });
    Steps::AbandonOnExit giveUp{targetHas};
    auto server = startProxy({.TargetURL = target.URL()});
    int port = portOf(*server);
    int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    testing::writeAll(fd, "POST /upload HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
                              (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                       : fmt::format("Content-Length: {}\r\n\r\n", whole.size())));
    for (size_t i = 0; i < pieces.size(); ++i) {
      testing::writeAll(fd, frame(pieces[i], chunked));
      ASSERT_TRUE(targetHas.Await(static_cast<int>(i + 1))) << "piece " << i << " was held back";
    }
    if (chunked) testing::writeAll(fd, "0\r\n\r\n");
    std::string pending;
    auto reply = testing::ReadResponse(fd, pending);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    ::close(fd);
    EXPECT_THAT(seenHead, HasSubstr(chunked ? "Transfer-Encoding: chunked\r\n"
                                            : fmt::format("Content-Length: {}\r\n", whole.size())));
  }
}

// A request body the browser frames wrongly gets a 400 and the connection
// closes; the target's request is cut short.
TEST(ProxyStreaming, MalformedRequestBody) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  int fd = testing::Dial(port);
  ASSERT_GE(fd, 0);
  testing::writeAll(fd, "POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\nnot hex\r\n");
  std::string pending;
  EXPECT_EQ(testing::ReadResponse(fd, pending).status, 400);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  EXPECT_EQ(testing::Fetch(port, "GET", "/").body, "ok");
}

// The browser's side has limits: a connection that sends no request (a new
// one, or a kept-alive one after its answer) closes after the keep-alive
// limit, one whose request body stalls (read whole or streamed) after the
// idle limit. The proxy serves on.
TEST(ProxyLimits, IdleBrowserConnectionsAreClosed) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL(), .IdleTimeout = 300ms, .KeepAliveTimeout = 300ms});
  int port = portOf(*server);
  // End of input, rather than the client's own 30 s read limit.
  auto closedByProxy = [](int fd) {
    char byte;
    return ::read(fd, &byte, 1) == 0;
  };
  {
    SCOPED_TRACE("new connection");
    int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByProxy(fd));
    ::close(fd);
  }
  {
    SCOPED_TRACE("kept alive");
    int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    testing::writeAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string pending;
    EXPECT_EQ(testing::ReadResponse(fd, pending).body, "ok");
    EXPECT_TRUE(closedByProxy(fd));
    ::close(fd);
  }
  for (int length : {1000, 100000}) {
    SCOPED_TRACE(length);
    int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    testing::writeAll(fd, fmt::format("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n"
                                      "only a little",
                                      length));
    EXPECT_TRUE(closedByProxy(fd));
    ::close(fd);
  }
  EXPECT_EQ(testing::Fetch(port, "GET", "/").body, "ok");
}

// The target's answer to a WebSocket upgrade has a limit of its own, and a
// stop ends the wait at once: the browser gets its 502 either way.
TEST(ProxyLimits, UpgradeWaits) {
  testing::Gate gate;
  Target target([&](const SeenRequest&) {
    gate.Wait();
    return std::string("HTTP/1.1 400 No\r\nContent-Length: 0\r\n\r\n");
  });
  testing::Gate::OpenOnExit release{gate};
  auto upgrade = [](int port) {
    int fd = testing::Dial(port);
    testing::writeAll(fd, "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    return fd;
  };
  {
    SCOPED_TRACE("limit");
    auto server = startProxy({.TargetURL = target.URL(), .UpgradeTimeout = 300ms});
    int fd = upgrade(portOf(*server));
    ASSERT_GE(fd, 0);
    std::string pending;
    auto reply = testing::ReadResponse(fd, pending);
    ::close(fd);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "Proxy Error: timeout awaiting response headers (target: " + target.URL() + ")\n");
  }
  {
    SCOPED_TRACE("stop");
    auto server = startProxy({.TargetURL = target.URL(), .UpgradeTimeout = std::chrono::minutes(10)});
    int fd = upgrade(portOf(*server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([&] { return target.Seen().size() == 2; }));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto stopped = server->Stop(ctx);
    EXPECT_TRUE(stopped) << stopped.error().Message();
    std::string pending;
    auto reply = testing::ReadResponse(fd, pending);
    ::close(fd);
    EXPECT_EQ(reply.status, 502);
    EXPECT_THAT(reply.body, StartsWith("Proxy Error: Request canceled."));
  }
}

}  // namespace
}  // namespace zelk::proxy
