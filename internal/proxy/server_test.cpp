#include "internal/proxy/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <optional>

#include "internal/proxy/proxy_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Fetch;
using testing::SeenRequest;
using testing::Target;
using zelk::testing::WaitUntil;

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

std::vector<HTTPLogEntry> httpEntries(const ProxyServer& s) {
  std::vector<HTTPLogEntry> out;
  for (const auto& e : s.Logger()->Query(LogFilter{})) {
    if (e.HTTP) out.push_back(*e.HTTP);
  }
  return out;
}

// The port of a target URL is fixed, in range, and used for a negative port.
TEST(ProxyServer, PortRules) {
  int port = DefaultPortForURL("http://localhost:3000");
  EXPECT_EQ(port, DefaultPortForURL("http://localhost:3000"));
  for (auto url : {"http://localhost:3000", "http://localhost:3001", "", "https://example.test/base"}) {
    SCOPED_TRACE(url);
    int p = DefaultPortForURL(url);
    EXPECT_GE(p, 10000);
    EXPECT_LE(p, 59999);
  }
  auto derived = NewProxyServer({.ID = "a", .TargetURL = "http://localhost:3000", .ListenPort = -1});
  ASSERT_TRUE(derived);
  EXPECT_EQ((*derived)->ListenAddr(), ":" + std::to_string(port));
  auto chosen = NewProxyServer({.ID = "a", .TargetURL = "http://localhost:3000", .ListenPort = 0});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->ListenAddr(), ":0");
  ASSERT_TRUE((*chosen)->Start(Context::Background()));
  EXPECT_THAT((*chosen)->ListenAddr(), StartsWith("127.0.0.1:"));
  EXPECT_NE(portOf(**chosen), 0);
}

// Unusable target URLs are refused before anything listens.
TEST(ProxyServer, RefusesBadTargets) {
  for (auto url : {"not a url", "localhost:3000", "ftp://example.test/", "http://"}) {
    SCOPED_TRACE(url);
    auto server = NewProxyServer({.ID = "a", .TargetURL = url});
    ASSERT_FALSE(server);
    EXPECT_THAT(server.error().Message(), StartsWith("invalid target URL: "));
  }
}

// Start and Stop refuse to repeat themselves; a stopped proxy starts again
// on the same address, and Ready fires at the first start.
TEST(ProxyServer, Lifecycle) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = NewProxyServer({.ID = "app", .TargetURL = target.URL()});
  ASSERT_TRUE(server);
  auto& s = **server;
  EXPECT_FALSE(s.Ready().Done());
  auto stopped = s.Stop(Context::Background());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "proxy server not running");

  ASSERT_TRUE(s.Start(Context::Background()));
  EXPECT_TRUE(s.Ready().Done());
  EXPECT_TRUE(s.IsRunning());
  auto again = s.Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "proxy server already running");
  std::string addr = s.ListenAddr();
  EXPECT_EQ(Fetch(portOf(s), "GET", "/").body, "ok");

  ASSERT_TRUE(s.Stop(Context::Background()));
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(Fetch(portOf(s), "GET", "/").status, 0);  // nobody listens
  ASSERT_TRUE(s.Start(Context::Background()));
  EXPECT_EQ(s.ListenAddr(), addr);
  EXPECT_EQ(Fetch(portOf(s), "GET", "/").body, "ok");
}

// A busy port falls back to one the system picks, and redirects name it.
TEST(ProxyServer, BusyPortFallsBack) {
  int held = testing::listenLoopback();
  int busy = testing::portOfFd(held);
  std::string targetURL;
  Target target([&](const SeenRequest&) {
    return Target::Response(302, "text/plain", "", "Location: " + targetURL + "/login\r\n");
  });
  targetURL = target.URL();
  auto server = startProxy({.TargetURL = target.URL(), .ListenPort = busy});
  int port = portOf(*server);
  EXPECT_NE(port, busy);
  EXPECT_EQ(server->Stats().ListenAddr, server->ListenAddr());
  auto reply = Fetch(port, "GET", "/");
  EXPECT_THAT(reply.head, HasSubstr("Location: http://localhost:" + std::to_string(port) + "/login\r\n"));
  ::close(held);
}

// What the target sees: the joined path and query, its own Host, and the
// forwarding headers; hop-by-hop headers stay behind.
TEST(ProxyServer, ForwardsToTheTarget) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL() + "/base?key=1"});
  auto reply = Fetch(portOf(*server), "GET", "/page?x=2", "",
                     "X-Forwarded-For: 10.0.0.1\r\nKeep-Alive: timeout=5\r\nX-Custom: yes\r\n");
  ASSERT_EQ(reply.status, 200);
  auto seen = target.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, StartsWith("GET /base/page?key=1&x=2 HTTP/1.1\r\n"));
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(target.Port()));
  EXPECT_EQ(seen[0].Header("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(seen[0].Header("X-Forwarded-Host"), "localhost:" + std::to_string(portOf(*server)));
  EXPECT_EQ(seen[0].Header("X-Forwarded-Proto"), "http");
  EXPECT_EQ(seen[0].Header("X-Custom"), "yes");
  EXPECT_EQ(seen[0].Header("Keep-Alive"), "");
}

// The log keeps short request bodies and the first 10240 bytes of a
// response; long bodies still travel whole.
TEST(ProxyServer, LogsExchanges) {
  std::string big(50000, 'b');
  Target target([&](const SeenRequest& req) {
    if (req.head.starts_with("POST")) return Target::Response(200, "text/plain", std::to_string(req.body.size()));
    return Target::Response(200, "application/octet-stream", big, "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
  });
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  EXPECT_EQ(Fetch(port, "POST", "/small", "hello", "Content-Type: text/plain\r\n").body, "5");
  EXPECT_EQ(Fetch(port, "POST", "/large", std::string(20000, 'r')).body, "20000");
  EXPECT_EQ(Fetch(port, "GET", "/big?q=1").body.size(), big.size());

  auto entries = httpEntries(*server);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ID, "req-1");
  EXPECT_EQ(entries[0].Method, "POST");
  EXPECT_EQ(entries[0].URL, "/small");
  EXPECT_EQ(entries[0].RequestBody, "hello");
  EXPECT_EQ(entries[0].RequestHeaders.at("Content-Type"), "text/plain");
  EXPECT_EQ(entries[0].ResponseBody, "5");
  EXPECT_EQ(entries[1].RequestBody, "");
  EXPECT_EQ(entries[2].URL, "/big?q=1");
  EXPECT_EQ(entries[2].StatusCode, 200);
  EXPECT_EQ(entries[2].ResponseBody, std::string(10240, 'b') + "... [truncated]");
  EXPECT_EQ(entries[2].ResponseHeaders.at("Set-Cookie"), "a=1, b=2");
  EXPECT_GT(entries[2].Duration.count(), 0);
  EXPECT_EQ(server->Stats().TotalRequests, 3);
}

// A target that is down gives the browser the 502 text and the log two
// entries: the failure and the answer.
TEST(ProxyServer, TargetDown) {
  int closed = testing::listenLoopback();
  int port = testing::portOfFd(closed);
  ::close(closed);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto server = startProxy({.TargetURL = url});
  auto reply = Fetch(portOf(*server), "GET", "/x");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "Proxy Error: Cannot connect to target server " + url + ". Make sure the server is running.\n");
  EXPECT_THAT(reply.head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  auto entries = httpEntries(*server);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, "req-2");
  EXPECT_EQ(entries[0].StatusCode, 502);
  EXPECT_THAT(entries[0].Error, HasSubstr("connection refused"));
  EXPECT_EQ(entries[1].ID, "req-1");
  EXPECT_EQ(entries[1].StatusCode, 502);
  EXPECT_EQ(entries[1].ResponseBody, reply.body);
}

// A target that never starts answering gets a 502 after the configured wait;
// one that hangs up mid-page does too.
TEST(ProxyServer, SlowOrBrokenTargets) {
  testing::Gate gate;
  Target target([&](const SeenRequest& req) -> std::string {
    if (req.head.find("/slow") != std::string::npos) {
      gate.Wait();
      return Target::Response(200, "text/plain", "late");
    }
    // Promise a longer page than we send, then close.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<html>" +
           std::string(testing::kHangUp);
  });
  testing::Gate::OpenOnExit release{gate};
  // Long enough that the broken target's headers, sent at once, always
  // beat it.
  auto server = startProxy({.TargetURL = target.URL(), .ResponseHeaderTimeout = std::chrono::seconds(1)});
  auto slow = Fetch(portOf(*server), "GET", "/slow");
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body, "Proxy Error: timeout awaiting response headers (target: " + target.URL() + ")\n");
  auto broken = Fetch(portOf(*server), "GET", "/broken");
  EXPECT_EQ(broken.status, 502);
  EXPECT_THAT(broken.body, HasSubstr("unexpected EOF"));
}

// One timer keeps every request's limit: limits set at different times each
// run out, and quick requests between them, reusing the target connections,
// are never cut short by a limit that has already been cleared.
TEST(ProxyServer, WaitLimitsOfOverlappingRequests) {
  testing::Gate gate;
  Target target([&](const SeenRequest& req) -> std::string {
    if (req.head.find("/slow") != std::string::npos) {
      gate.Wait();
      return Target::Response(200, "text/plain", "late");
    }
    return Target::Response(200, "text/plain", "quick");
  });
  testing::Gate::OpenOnExit release{gate};
  // Every quick request must beat the limit, on a loaded machine too.
  auto server = startProxy({.TargetURL = target.URL(), .ResponseHeaderTimeout = std::chrono::milliseconds(1500)});
  int port = portOf(*server);
  auto seen = [&](std::string_view path) {
    for (const auto& r : target.Seen()) {
      if (r.head.find(path) != std::string::npos) return true;
    }
    return false;
  };
  testing::Reply first, second;
  std::atomic<int> done{0};
  std::thread a([&] {
    first = Fetch(port, "GET", "/slow/1");
    ++done;
  });
  ASSERT_TRUE(WaitUntil([&] { return seen("/slow/1"); }));
  auto quickOne = [&](int i) {
    SCOPED_TRACE(i);
    auto quick = Fetch(port, "GET", "/quick");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.body, "quick");
  };
  quickOne(0);
  std::thread b([&] {
    second = Fetch(port, "GET", "/slow/2");
    ++done;
  });
  // Quick requests all the while both limits run, and a few after.
  for (int i = 1; done < 2 || i < 20; ++i) {
    quickOne(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a.join();
  b.join();
  for (const auto* slow : {&first, &second}) {
    EXPECT_EQ(slow->status, 502);
    EXPECT_THAT(slow->body, HasSubstr("timeout awaiting response headers"));
  }
}

// A failed listener comes back on the same address, at most five times a
// minute; then the proxy stays down and says why.
TEST(ProxyServer, RestartsWithinLimits) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL(), .AutoRestart = true});
  std::string addr = server->ListenAddr();
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    server->BreakListenerForTest();
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().RestartCount == i && server->IsRunning(); }));
    EXPECT_EQ(server->ListenAddr(), addr);
    EXPECT_EQ(Fetch(portOf(*server), "GET", "/").body, "ok");
  }
  server->BreakListenerForTest();
  // The failure is recorded at once and the verdict on restarting a moment
  // later, off the event loop: wait for the verdict.
  ASSERT_TRUE(WaitUntil([&] {
    return !server->IsRunning() && server->Stats().LastError.starts_with("max restarts exceeded: ");
  }));
  auto stats = server->Stats();
  EXPECT_THAT(stats.LastError, StartsWith("max restarts exceeded: accept tcp "));
  EXPECT_EQ(stats.RestartCount, 5);
  EXPECT_TRUE(stats.AutoRestart);
}

// Without automatic restart a failed listener stays down with its error.
TEST(ProxyServer, NoRestartWhenOff) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL(), .AutoRestart = false});
  server->BreakListenerForTest();
  ASSERT_TRUE(WaitUntil([&] { return !server->IsRunning(); }));
  EXPECT_THAT(server->Stats().LastError, StartsWith("accept tcp "));
  EXPECT_EQ(server->Stats().RestartCount, 0);
}

// Stopping cancels requests waiting on the target: they end with the
// "Request canceled" answer instead of holding the stop.
TEST(ProxyServer, StopCancelsRequestsInFlight) {
  testing::Gate gate;
  Target target([&](const SeenRequest&) {
    gate.Wait();
    return Target::Response(200, "text/plain", "late");
  });
  testing::Gate::OpenOnExit release{gate};
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  testing::Reply reply;
  std::thread client([&] { reply = Fetch(port, "GET", "/wait"); });
  ASSERT_TRUE(WaitUntil([&] { return !target.Seen().empty(); }));
  // The target never answers: only the cancel ends the request.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto stopped = server->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  client.join();
  EXPECT_EQ(reply.status, 502);
  EXPECT_THAT(reply.body, StartsWith("Proxy Error: Request canceled."));
}

// Malformed requests and oversized headers get a 4xx; the proxy serves on.
TEST(ProxyServer, BadRequests) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  auto huge = Fetch(port, "GET", "/", "", "X-Big: " + std::string(100000, 'h') + "\r\n");
  EXPECT_EQ(huge.status, 431);
  auto garbage = Fetch(port, "GET", "/ junk junk", "", "Bad Header Line\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(Fetch(port, "GET", "/").body, "ok");
}

// A document request opens a page session; its scripts join it.
TEST(ProxyServer, FeedsThePageTracker) {
  Target target([](const SeenRequest& req) {
    if (req.head.find("/app.js") != std::string::npos) return Target::Response(200, "text/javascript", "1");
    return Target::Response(200, "text/html", "<html><head></head></html>");
  });
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  Fetch(port, "GET", "/dashboard", "", "Accept: text/html\r\n");
  Fetch(port, "GET", "/app.js");
  auto sessions = server->PageTracker()->GetActiveSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].URL, "/dashboard");
  ASSERT_EQ(sessions[0].Resources.size(), 1u);
  EXPECT_EQ(sessions[0].Resources[0].URL, "/app.js");
}


// Sends a request on an open connection (keep-alive).
void sendRequest(int fd, int port, const std::string& path) {
  testing::writeAll(fd, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
}

std::optional<HTTPLogEntry> loggedAnswer(const ProxyServer& s, const std::string& url) {
  for (const auto& e : httpEntries(s)) {
    if (e.URL == url && e.Error.empty()) return e;
  }
  return std::nullopt;
}

// Whoever has the answer finds the exchange logged: the entry is made before
// the answer's last byte goes out, for streamed bodies, rewritten pages and
// 502 answers alike. A client reads each answer on a kept-alive connection
// and looks at once.
TEST(ProxyServer, LogsBeforeTheAnswerEnds) {
  Target target([](const SeenRequest& req) -> std::string {
    if (req.head.find("/page") != std::string::npos) return Target::Response(200, "text/html", "<html>hi</html>");
    if (req.head.find("/gone") != std::string::npos) return std::string(testing::kHangUp);
    return Target::Response(200, "text/plain", std::string(20000, 's'));
  });
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  int fd = testing::Dial(port);
  ASSERT_GE(fd, 0);
  std::string pending;
  for (int i = 0; i < 30; ++i) {
    for (std::string kind : {"/plain", "/page", "/gone"}) {
      std::string url = kind + "?i=" + std::to_string(i);
      SCOPED_TRACE(url);
      sendRequest(fd, port, url);
      auto reply = testing::ReadResponse(fd, pending);
      ASSERT_EQ(reply.status, kind == "/gone" ? 502 : 200);
      auto entry = loggedAnswer(*server, url);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->StatusCode, reply.status);
      EXPECT_EQ(entry->ResponseBody, reply.body.size() > 10240 ? reply.body.substr(0, 10240) + "... [truncated]"
                                                               : reply.body);
    }
  }
  ::close(fd);
}

// An exception in the page rewriting step (an allocation failing on a huge
// page) becomes a 502 with the failure in the log, and leaves nothing in
// flight: the proxy still stops.
TEST(ProxyServer, FailureInRewritingIsA502) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/html", "<html>page</html>"); });
  auto server = startProxy({.TargetURL = target.URL(), .RewriteHookForTest = [] { throw std::bad_alloc(); }});
  auto reply = Fetch(portOf(*server), "GET", "/page");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "Proxy Error: rewriting the page failed: std::bad_alloc (target: " + target.URL() + ")\n");
  auto entries = httpEntries(*server);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Error, "rewriting the page failed: std::bad_alloc");
  EXPECT_EQ(entries[1].StatusCode, 502);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto stopped = server->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
}

std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 700) {
    auto piece = body.substr(at, 700);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

std::string dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t eol = in.find("\r\n");
    size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out.append(in.substr(eol + 2, n));
    in.remove_prefix(eol + 2 + n + 2);
  }
}

std::string gzipped(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Pages over the size limit pass unchanged, without the bundle: with a
// declared length, chunked, and compressed ones that would inflate past it
// (those keep their encoding). Pages within it are instrumented.
TEST(ProxyServer, PagesOverTheLimitPassUnchanged) {
  const std::string big = "<html><head></head>" + std::string(5000, 'p') + "</html>";
  const std::string small = "<html><head></head>small</html>";
  const std::string packed = gzipped(big);
  ASSERT_LT(packed.size(), 1000u);
  Target target([&](const SeenRequest& req) -> std::string {
    if (req.head.find("/length") != std::string::npos) return Target::Response(200, "text/html", big);
    if (req.head.find("/chunked") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big);
    }
    if (req.head.find("/gzip") != std::string::npos) {
      return Target::Response(200, "text/html", packed, "Content-Encoding: gzip\r\n");
    }
    return Target::Response(200, "text/html", small);
  });
  auto check = [&](ProxyServer& server) {
    int port = portOf(server);
    auto length = Fetch(port, "GET", "/length");
    EXPECT_EQ(length.status, 200);
    EXPECT_TRUE(length.body == big) << length.body.substr(0, 200);
    auto chunks = Fetch(port, "GET", "/chunked");
    EXPECT_EQ(chunks.status, 200);
    EXPECT_THAT(chunks.head, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_TRUE(dechunk(chunks.body) == big) << chunks.body.substr(0, 200);
    auto gz = Fetch(port, "GET", "/gzip");
    EXPECT_EQ(gz.status, 200);
    EXPECT_THAT(gz.head, HasSubstr("Content-Encoding: gzip\r\n"));
    EXPECT_TRUE(gz.body == packed);
    auto page = Fetch(port, "GET", "/small");
    EXPECT_THAT(page.body, HasSubstr("<script"));
    auto entries = httpEntries(server);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].ResponseBody, big);
  };
  {
    SCOPED_TRACE("config");
    auto server = startProxy({.TargetURL = target.URL(), .MaxPageSize = 1000});
    check(*server);
  }
  struct EnvCase {
    const char* value;
    bool limited;
  };
  for (auto c : {EnvCase{"1000", true}, EnvCase{" 1000 ", true}, EnvCase{"1kb", false}, EnvCase{"0", false},
                 EnvCase{"-5", false}}) {
    SCOPED_TRACE(c.value);
    ::setenv(kMaxPageSizeEnv, c.value, 1);
    auto server = startProxy({.TargetURL = target.URL()});
    ::unsetenv(kMaxPageSizeEnv);
    if (c.limited) {
      check(*server);
    } else {
      EXPECT_THAT(Fetch(portOf(*server), "GET", "/length").body, HasSubstr("<script"));
    }
  }
}

// A body that stops moving is cut after the idle limit: a page the target
// stalls in (502, nothing was sent yet), a streamed body (the connection
// ends), the answer of a declined upgrade (502), and a browser that stopped
// reading (the connection ends and the exchange is logged).
TEST(ProxyServer, IdleBodiesAreCut) {
  const std::string huge(16 * 1024 * 1024, 'h');
  Target target([&](const SeenRequest& req) -> std::string {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n";
    if (req.head.find("/page") != std::string::npos) {
      return head + "Content-Type: text/html\r\n\r\n<html>" + std::string(testing::kStall);
    }
    if (req.head.find("/stream") != std::string::npos) {
      // More than the proxy reads at once, so the body has begun to go out.
      return "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nContent-Type: text/plain\r\n\r\n" +
             std::string(70000, 's') + std::string(testing::kStall);
    }
    if (req.head.find("/upgrade") != std::string::npos) {
      return "HTTP/1.1 400 No\r\nContent-Length: 1000\r\n\r\nno" + std::string(testing::kStall);
    }
    return Target::Response(200, "application/octet-stream", huge);
  });
  auto server = startProxy({.TargetURL = target.URL(), .IdleTimeout = std::chrono::milliseconds(300)});
  int port = portOf(*server);
  std::string timeout = "Proxy Error: read tcp 127.0.0.1:" + std::to_string(target.Port()) +
                        ": i/o timeout (target: " + target.URL() + ")\n";

  auto page = Fetch(port, "GET", "/page");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body, timeout);

  auto stream = Fetch(port, "GET", "/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_GE(stream.body.size(), 65536u);
  EXPECT_LT(stream.body.size(), 200000u);

  int ws = testing::Dial(port);
  ASSERT_GE(ws, 0);
  testing::writeAll(ws, "GET /upgrade HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  std::string pending;
  auto upgrade = testing::ReadResponse(ws, pending);
  ::close(ws);
  EXPECT_EQ(upgrade.status, 502);
  EXPECT_EQ(upgrade.body, timeout);

  int fd = testing::Dial(port, 4096);
  ASSERT_GE(fd, 0);
  sendRequest(fd, port, "/download");
  ASSERT_TRUE(WaitUntil([&] { return loggedAnswer(*server, "/download").has_value(); }));
  EXPECT_EQ(loggedAnswer(*server, "/download")->StatusCode, 200);
  char buf[65536];
  size_t got = 0;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
  EXPECT_LT(got, huge.size());
  ::close(fd);
}

// A stopped proxy serves nothing more on kept-alive connections: the answer
// in flight goes out, then the connection closes, even once the proxy has
// started again.
TEST(ProxyServer, StoppedProxyClosesKeptAliveConnections) {
  testing::Gate gate;
  Target target([&](const SeenRequest& req) {
    if (req.head.find("/wait") != std::string::npos) gate.Wait();
    return Target::Response(200, "text/plain", "ok");
  });
  testing::Gate::OpenOnExit release{gate};
  auto server = startProxy({.TargetURL = target.URL()});
  int port = portOf(*server);
  int fd = testing::Dial(port);
  ASSERT_GE(fd, 0);
  std::string pending;
  sendRequest(fd, port, "/first");
  ASSERT_EQ(testing::ReadResponse(fd, pending).body, "ok");
  sendRequest(fd, port, "/wait");
  ASSERT_TRUE(WaitUntil([&] { return target.Seen().size() == 2; }));
  ASSERT_TRUE(server->Stop(Context::Background()));
  auto inFlight = testing::ReadResponse(fd, pending);
  EXPECT_EQ(inFlight.status, 502);
  EXPECT_THAT(inFlight.body, StartsWith("Proxy Error: Request canceled."));
  ASSERT_TRUE(server->Start(Context::Background()));
  sendRequest(fd, port, "/after");
  EXPECT_EQ(testing::ReadResponse(fd, pending).status, 0);
  ::close(fd);
}

// Stop lets requests in flight finish for a grace period, then closes their
// connections: a browser that stalls in the middle of its request body (or
// stops reading its answer) does not hold the stop.
TEST(ProxyServer, StopClosesStalledRequestsAfterGrace) {
  Target target([](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); });
  auto server = startProxy({.TargetURL = target.URL(), .StopGracePeriod = std::chrono::milliseconds(200)});
  int port = portOf(*server);
  int fd = testing::Dial(port);
  ASSERT_GE(fd, 0);
  testing::writeAll(fd, "POST /upload HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes once the proxy has taken the request on.
  std::string got;
  char buf[256];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(got, StartsWith("HTTP/1.1 100 Continue"));
  testing::writeAll(fd, "only a little");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto stopped = server->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  ::close(fd);
}

}  // namespace
}  // namespace zelk::proxy
