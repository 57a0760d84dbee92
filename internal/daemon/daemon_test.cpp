// The daemon over its real socket: framing errors, dispatch rules, the
// client limit and the start and stop order.
#include "internal/daemon/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/daemon/socket.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WireClient;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFd(-1); }
  void TearDown() override { SetLogFd(2); }

  std::unique_ptr<Daemon> start(int maxClients = 100) {
    DaemonConfig cfg;
    cfg.SocketPath = socket;
    cfg.MaxClients = maxClients;
    cfg.WriteTimeout = 30s;
    auto d = New(cfg);
    auto r = d->Start();
    EXPECT_TRUE(r) << r.error().Message();
    return d;
  }

  WireClient dial() {
    auto c = WireClient::Dial(socket);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  TempDir dir;
  std::string socket = dir.file("d.sock");
};

// The socket is private to its user and the PID file holds the bare pid.
TEST_F(DaemonTest, StartCreatesPrivateSocketAndPidFile) {
  auto d = start();
  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(socket + ".pid"), std::to_string(::getpid()));
}

// PING and INFO, with INFO's keys in record order.
TEST_F(DaemonTest, PingAndInfo) {
  auto d = start();
  auto c = dial();
  auto pong = c.Call("PING;;");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Type, "PONG");
  auto lower = c.Call("  ping\n;;");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Type, "PONG");

  auto info = c.Call("INFO;;");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Type, "JSON");
  auto j = nlohmann::ordered_json::parse(info->Data);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "socket_path", "uptime", "client_count", "process_info",
                                           "proxy_info"));
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["socket_path"], socket);
  EXPECT_EQ(j["client_count"], 1);
  EXPECT_GT(j["uptime"].get<int64_t>(), 0);
  EXPECT_EQ(j["process_info"].dump(), R"({"active":0,"total_started":0,"total_failed":0})");
  EXPECT_EQ(j["proxy_info"].dump(), R"({"active":0,"total_started":0})");
}

// Every malformed message gets ERR invalid_args with the parser's text, and
// the same connection still answers PING afterwards.
TEST_F(DaemonTest, MalformedMessagesKeepConnectionUsable) {
  auto d = start();
  auto c = dial();
  struct Case {
    std::string raw;
    std::string message;
  };
  const Case cases[] = {
      {"FOO;;", "unknown_command:FOO"},
      {"bogus words here;;", "unknown_command:BOGUS"},
      {"{\"cmd\":\"PING\"};;", "json_instead_of_command"},
      {"[1,2];;", "json_instead_of_command"},
      {" \t\n;;", "empty command"},
      {";;", "empty command"},
      {"PROXY EXEC web --;;", "data marker present but no data length"},
      {"PROXY EXEC web -- 5\nYWJj;;", "failed to parse data: data length mismatch: expected 5, got 4"},
      {"PROXY EXEC web -- 4YWJj;;", "failed to parse data: data length without data content (missing newline)"},
      {"PROXY EXEC web -- x\nYWJj;;",
       "failed to parse data: invalid data length \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {std::string("\x00\xff\x01;;", 5), "unknown_command:" + std::string("\x00\xff\x01", 3)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto r = c.Call(tc.raw);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, "ERR");
    EXPECT_EQ(r->Code, "invalid_args");
    EXPECT_EQ(r->Message, tc.message);
    auto pong = c.Call("PING;;");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Type, "PONG");
  }
  // Bad base64 is refused with the decoder's text behind the fixed prefix.
  auto b64 = c.Call("PROXY EXEC web -- 4\n!!!!;;");
  ASSERT_TRUE(b64);
  EXPECT_THAT(b64->Message, ::testing::StartsWith("failed to parse data: invalid base64 data: "));
  // Several messages in one write are answered in order.
  ASSERT_TRUE(c.Send("PING;;FOO;;PING;;"));
  EXPECT_EQ(c.Read()->Type, "PONG");
  EXPECT_EQ(c.Read()->Message, "unknown_command:FOO");
  EXPECT_EQ(c.Read()->Type, "PONG");
}

// The verbs that take an action word share one set of rules.
TEST_F(DaemonTest, ActionRules) {
  auto d = start();
  auto c = dial();
  struct Case {
    std::string raw;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"PROC;;", "missing_param",
       R"({"code":"missing_param","message":"action required","command":"PROC","valid_actions":["STATUS","OUTPUT","STOP","LIST","CLEANUP-PORT"],"param":"action"})"},
      {"overlay;;", "missing_param",
       R"({"code":"missing_param","message":"action required","command":"OVERLAY","valid_actions":["SET","GET","CLEAR","ACTIVITY"],"param":"action"})"},
      {"PROC FROB x;;", "invalid_action",
       R"({"code":"invalid_action","message":"unknown action","command":"PROC","action":"FROB","valid_actions":["STATUS","OUTPUT","STOP","LIST","CLEANUP-PORT"]})"},
      // A protocol sub-verb that this verb does not know.
      {"PROXYLOG START;;", "invalid_action",
       R"({"code":"invalid_action","message":"unknown action","command":"PROXYLOG","action":"START","valid_actions":["QUERY","CLEAR","STATS"]})"},
      // Past the shared rules, the verb's own handler answers.
      {"PROC status dev;;", "not_found", "dev"},
      {"currentpage list p1;;", "not_found", "p1"},
      {"proxy status;;", "invalid_args", "PROXY STATUS requires id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto r = c.Call(tc.raw);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, "ERR");
    EXPECT_EQ(r->Code, tc.code);
    EXPECT_EQ(r->Message, tc.message);
  }
}

// A stream that ends inside a message is answered, then closed.
TEST_F(DaemonTest, EndOfStreamInsideMessage) {
  auto d = start();
  auto c = dial();
  ASSERT_TRUE(c.Send("PIN"));
  ::shutdown(c.fd(), SHUT_WR);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "invalid_args");
  // The ";;" the text names is kept apart so that it cannot end the reply.
  EXPECT_EQ(r->Message, "unexpected EOF, missing terminator \"; ;\"");
  EXPECT_TRUE(c.ClosedByPeer());
}

// One client's unfinished message does not hold up another client.
TEST_F(DaemonTest, PingWhileAnotherClientIsMidMessage) {
  auto d = start();
  auto slow = dial();
  ASSERT_TRUE(slow.Send("PROC STATUS de"));
  auto fast = dial();
  auto r = fast.Call("PING;;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "PONG");
  auto rest = slow.Call("v;;");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Code, "not_found");
  EXPECT_EQ(rest->Message, "dev");
}

// The 101st simultaneous client is closed at once; a freed slot is reused.
TEST_F(DaemonTest, MaxClients) {
  auto d = start(100);
  std::vector<WireClient> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(dial());
    auto r = clients.back().Call("PING;;");
    ASSERT_TRUE(r) << i;
  }
  auto extra = dial();
  EXPECT_TRUE(extra.ClosedByPeer());

  clients.erase(clients.begin());
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Info().ClientCount == 99; }));
  auto next = dial();
  auto r = next.Call("PING;;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "PONG");
}

// SHUTDOWN is answered first; the stop then closes every connection and
// removes the socket and the PID file.
TEST_F(DaemonTest, ShutdownOrder) {
  auto d = start();
  auto other = dial();
  auto c = dial();
  auto r = c.Call("SHUTDOWN;;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "OK");
  EXPECT_EQ(r->Message, "shutting down");
  EXPECT_TRUE(d->Token().WaitFor(5s));
  d->Wait();
  EXPECT_TRUE(other.ClosedByPeer());
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(socket + ".pid"));
  auto again = d->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "daemon already shutdown");
  EXPECT_TRUE(d->Stop(Context::Background()));
}

// Stop ends connected clients and leaves no files behind.
TEST_F(DaemonTest, StopClosesClientsAndRemovesFiles) {
  auto d = start();
  auto c = dial();
  ASSERT_TRUE(c.Call("PING;;"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(d->Stop(ctx));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(socket + ".pid"));
  EXPECT_FALSE(IsRunning(socket));
}

// A second daemon on the same path is refused and leaves the first intact.
TEST_F(DaemonTest, SecondDaemonRefused) {
  auto first = start();
  DaemonConfig cfg;
  cfg.SocketPath = socket;
  auto second = New(cfg);
  auto r = second->Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDaemonRunning));
  EXPECT_EQ(r.error().Message(), "failed to create socket: daemon already running");
  EXPECT_EQ(readFile(socket + ".pid"), std::to_string(::getpid()));
  auto c = dial();
  EXPECT_EQ(c.Call("PING;;")->Type, "PONG");
}

}  // namespace
}  // namespace zelk::daemon
