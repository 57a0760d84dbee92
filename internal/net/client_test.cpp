#include "internal/net/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/net/fake_services.h"

namespace zelk::net {
namespace {

using namespace std::chrono_literals;

// One CA, one trusted fake and one fake with an untrusted certificate for
// the whole suite: starting node is the slow part.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    auto certs = testing::MakeCertificates(dir_->path());
    ASSERT_TRUE(certs) << certs.error().Message();
    auto good = testing::FakeServices::Start(dir_->path(), "server");
    ASSERT_TRUE(good) << good.error().Message();
    good_ = good->release();
    auto rogue = testing::FakeServices::Start(dir_->path(), "rogue");
    ASSERT_TRUE(rogue) << rogue.error().Message();
    rogue_ = rogue->release();
  }
  static void TearDownTestSuite() {
    delete good_;
    delete rogue_;
    delete dir_;
  }
  void SetUp() override {
    if (good_ == nullptr || rogue_ == nullptr) GTEST_FAIL() << "fake services not running";
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline testing::FakeServices* good_ = nullptr;
  static inline testing::FakeServices* rogue_ = nullptr;
};

// A GET over verified TLS returns status, headers and body; the Host header
// names the authority of the URL.
TEST_F(ClientTest, FetchesOverVerifiedTLS) {
  Request req;
  req.URL = good_->Origin() + "/hello";
  auto res = Fetch(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Get("X-Fake"), "yes");
  EXPECT_EQ(res->Body, "hello 127.0.0.1:" + std::to_string(good_->Port()));
}

// A POST carries its headers and body.
TEST_F(ClientTest, SendsHeadersAndBody) {
  Request req;
  req.Method = "POST";
  req.URL = good_->Origin() + "/echo?x=1";
  req.Header = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.Body = R"({"a":1})";
  auto res = Fetch(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  auto j = nlohmann::json::parse(res->Body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(j["headers"]["content-type"], "application/json");
  EXPECT_EQ(j["body"], R"({"a":1})");
}

// The failures a caller decides on, each with its sentinel.
TEST_F(ClientTest, Failures) {
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds readTimeout;
    size_t cap;
    const ErrorId* want;
  };
  std::vector<Case> cases = {
      {"no answer", good_->Origin() + "/slow", 300ms, 8 << 20, &ErrTimeout},
      {"answer over the cap", good_->Origin() + "/huge", 30s, 1 << 20, &ErrResponseTooLarge},
      {"untrusted certificate", rogue_->Origin() + "/hello", 30s, 8 << 20, &ErrTLS},
      {"clear text to another host", "http://192.0.2.1/hello", 30s, 8 << 20, &ErrBadURL},
      {"not a web URL", "ftp://127.0.0.1/x", 30s, 8 << 20, &ErrBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.URL = c.url;
    req.Deadlines.Read = c.readTimeout;
    req.MaxResponseBytes = c.cap;
    auto res = Fetch(Context::Background(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), *c.want)) << res.error().Message();
  }
}

// The context's deadline bounds the whole exchange.
TEST_F(ClientTest, ContextDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  Request req;
  req.URL = good_->Origin() + "/slow";
  auto res = Fetch(ctx, req);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Message();
}

// WSS: subprotocol, handshake headers, text and binary echo, then close;
// an untrusted certificate is refused here too.
TEST_F(ClientTest, WebSocketOverTLS) {
  WebSocket::Options o;
  o.Subprotocols = {"echo"};
  o.Header = {{"Authorization", "Token abc"}};
  auto ws = WebSocket::Dial(Context::Background(), "wss://127.0.0.1:" + std::to_string(good_->Port()) + "/ws", o);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(ws->Subprotocol(), "echo");
  ASSERT_TRUE(ws->WriteText("auth?"));
  auto m = ws->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Data, "Token abc");
  ASSERT_TRUE(ws->WriteBinary(std::string("\0\1\2", 3)));
  m = ws->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Binary);
  EXPECT_EQ(m->Data, std::string("\0\1\2", 3));
  ws->Close();

  auto bad = WebSocket::Dial(Context::Background(), "wss://127.0.0.1:" + std::to_string(rogue_->Port()) + "/ws", o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrTLS)) << bad.error().Message();
}

// A listener that never accepts: the kernel completes TCP, nobody answers
// TLS. The handshake deadline ends a request, the context ends a dial.
TEST_F(ClientTest, SilentPeer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string origin = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Request req;
  req.URL = "https://" + origin + "/";
  req.Deadlines.Handshake = 300ms;
  auto res = Fetch(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().Message();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto ws = WebSocket::Dial(ctx, "wss://" + origin + "/ws", WebSocket::Options{});
  cancel();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(Is(ws.error(), ErrDeadlineExceeded)) << ws.error().Message();
  ::close(fd);
}

}  // namespace
}  // namespace zelk::net
