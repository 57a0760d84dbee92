#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/proxy/panel_budget.h"
#include "internal/proxy/proxy_test_util.h"
#include "internal/proxy/server.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using zelk::testing::LogCapture;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::SeenRequest;
using testing::Target;
using zelk::testing::WaitUntil;

// A page's end of the metrics channel. A page made with a small receive
// buffer and never read from stands for a tab that stopped reading.
class Page {
 public:
  Page(int port, const std::string& host = "", const std::string& origin = "", int receiveBuffer = 0) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4());
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    timeval tv{15, 0};  // a read that should fail fails instead of hanging
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string hostHeader = host.empty() ? "localhost:" + std::to_string(port) : host;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(response_, hostHeader, "/__korvane_metrics", error_);
  }
  bool Connected() const { return !error_; }
  int RefusedWith() const { return response_.result_int(); }
  void Send(const json& envelope) { ws_.write(asio::buffer(envelope.dump())); }
  void SendText(const std::string& text) { ws_.write(asio::buffer(text)); }
  json Receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next frame, or nothing once the connection fails.
  std::optional<json> TryReceive() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  websocket::close_code CloseCode() const { return static_cast<websocket::close_code>(ws_.reason().code); }
  // Ends a read blocked in another thread.
  void Shutdown() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }
  void Close() { ws_.close(websocket::close_code::normal); }
  // Starts a text frame that announces a payload of the given size, and
  // sends none of it.
  void SendFrameHeader(uint64_t payloadSize) {
    unsigned char header[14] = {0x81, 0x80 | 127};
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(payloadSize >> (56 - 8 * i));
    asio::write(ws_.next_layer(), asio::buffer(header));  // the last four bytes are the mask
  }
  // Reads what the proxy sent, bypassing the WebSocket, until the proxy
  // closes the connection; false when it is still open after the read
  // timeout.
  bool ReadUntilClosed() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(ws_.next_layer().native_handle(), buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno != EINTR) return false;  // the read timeout passed
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  websocket::response_type response_;
  boost::system::error_code error_;
};

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NewProxyServer({.ID = "app", .TargetURL = target_.URL()});
    ASSERT_TRUE(server);
    proxy_ = std::move(*server);
    ASSERT_TRUE(proxy_->Start(Context::Background()));
    auto addr = proxy_->ListenAddr();
    port_ = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  }
  json envelope(const std::string& type, json data) {
    return {{"type", type}, {"data", std::move(data)}, {"url", "http://localhost/page"}, {"session_id", "sess-1"}};
  }
  std::vector<LogEntry> entriesOf(const std::string& type) {
    return proxy_->Logger()->Query(LogFilter{.Types = {type}});
  }
  size_t countAll() { return proxy_->Logger()->Query(LogFilter{}).size(); }

  Target target_{[](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); }};
  std::unique_ptr<ProxyServer> proxy_;
  int port_ = 0;
};

// Only pages served by this proxy on a loopback name may connect: the
// Origin, when there is one, is a bare scheme, host and port whose host and
// port are the request's Host.
TEST_F(MetricsTest, OriginAndHostChecks) {
  std::string port = std::to_string(port_);
  std::string self = "localhost:" + port;
  struct Case {
    std::string host, origin;
    bool accepted;
  } cases[] = {
      {self, "", true},
      {self, "http://" + self, true},
      {self, "https://" + self, true},
      {self, "HTTP://LocalHost:" + port, true},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
      {"[::1]:" + port, "http://[::1]:" + port, true},
      {self, "http://evil.example", false},
      {self, "http://" + self + ".evil.example", false},
      {self, "http://" + self + "evil.example", false},
      {self, "http://" + self + "/", false},
      {self, "http://" + self + "/page", false},
      {self, "http://user@" + self, false},
      {self, "http://" + self + "?x=1", false},
      {self, "http://" + self + "#x", false},
      {self, "http://localhost", false},
      {self, "http://localhost:" + port + "0", false},
      {self, "http://127.0.0.1:" + port, false},
      {self, "ws://" + self, false},
      {self, "null", false},
      {"evil.example:" + port, "http://evil.example:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    Page page(port_, c.host, c.origin);
    EXPECT_EQ(page.Connected(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(page.RefusedWith(), 403);
    }
  }
}

// Reports become log entries with the message's id, read leniently.
TEST_F(MetricsTest, LogsReports) {
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  page.Send(envelope("error", {{"message", "boom"}, {"lineno", 12.7}, {"colno", "x"}, {"stack", "at f"}}));
  page.Send(envelope("mutations", {{"events",
                                    {{{"mutation_type", "childList"}, {"target", {{"tag", "div"}}}},
                                     {{"mutation_type", "attributes"}, {"attribute", {{"name", "class"}}}},
                                     {{"mutation_type", "characterData"}},
                                     "not an object"}}}));
  page.Send(envelope("sketch_capture", {{"id", "cap-7"}, {"data", {{"elementCount", 4}}}}));
  page.Send(json{{"type", "error"}, {"data", "not an object"}});  // not an envelope: ignored
  page.Send(envelope("no_such_type", json::object()));
  ASSERT_TRUE(WaitUntil([&] { return countAll() == 5 && proxy_->Stats().TotalRequests == 4; }));

  auto errors = entriesOf("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error->ID, "metric-1");
  EXPECT_EQ(errors[0].Error->Message, "boom");
  EXPECT_EQ(errors[0].Error->LineNo, 12);
  EXPECT_EQ(errors[0].Error->ColNo, 0);
  EXPECT_EQ(errors[0].Error->URL, "http://localhost/page");
  auto mutations = entriesOf("mutation");
  ASSERT_EQ(mutations.size(), 3u);
  for (const auto& m : mutations) EXPECT_EQ(m.Mutation->ID, "metric-2");
  ASSERT_TRUE(mutations[1].Mutation->Attribute);
  EXPECT_EQ(mutations[1].Mutation->Attribute->Name, "class");
  auto captures = entriesOf("sketch_capture");
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].SketchCapture->ID, "cap-7");
  EXPECT_EQ(captures[0].SketchCapture->Summary, "Sketch with 4 elements");
  // The ignored frame did not advance the counter; the unknown type did.
  EXPECT_EQ(entriesOf("sketch_capture").size(), 1u);
}

// Code goes to every page; the first answer completes the call and every
// answer is logged. Without pages there is nobody to ask.
TEST_F(MetricsTest, ExecuteJavaScript) {
  auto none = proxy_->ExecuteJavaScript("1+1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no connected clients");

  Page first(port_), second(port_);
  ASSERT_TRUE(first.Connected() && second.Connected());
  // Until the proxy has both pages the broadcast is repeated, so a page may
  // get it more than once: skip those frames.
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 2; }));
  auto next = [](Page& page) {
    json msg = page.Receive();
    while (msg.is_object() && msg.value("type", "") == "activity") msg = page.Receive();
    return msg;
  };
  auto exec = proxy_->ExecuteJavaScript("document.title");
  ASSERT_TRUE(exec) << exec.error().Message();
  json msg = next(first);
  EXPECT_EQ(msg, (json{{"code", "document.title"}, {"id", exec->ID}, {"type", "execute"}}));
  EXPECT_EQ(next(second)["id"], exec->ID);
  first.Send(envelope("execution", {{"exec_id", exec->ID}, {"result", "Home"}, {"duration", 2.5}}));
  auto outcome = exec->Queue->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->Result, "Home");
  EXPECT_EQ(outcome.result->Duration, std::chrono::milliseconds(2));
  second.Send(envelope("execution", {{"exec_id", exec->ID}, {"result", "Other"}}));
  ASSERT_TRUE(WaitUntil([&] { return entriesOf("execution").size() == 2; }));

  auto toast = proxy_->BroadcastToast("success", "Done", "Build finished", 0);
  ASSERT_TRUE(toast);
  EXPECT_EQ(*toast, 2);
  EXPECT_EQ(first.Receive(),
            (json{{"payload", {{"message", "Build finished"}, {"title", "Done"}, {"type", "success"}}},
                  {"type", "toast"}}));
  // A page that goes away is forgotten.
  first.Close();
  second.Close();
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(false) == 0; }));
}

// Images land in TMPDIR under names the proxy gives them: a page's name
// or id is a label in the record only, so it can neither leave the
// directory nor replace an earlier capture, and a link planted at a name
// is never followed. The records keep the file's path, not the image.
TEST_F(MetricsTest, Screenshots) {
  zelk::testing::TempDir dir;
  std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::filesystem::create_symlink(victim, dir.path() + "/app-screenshot-1.png");
  std::filesystem::create_symlink(victim, dir.path() + "/app-shot.png");
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  page.Send(envelope("screenshot", {{"name", "shot"}, {"data", png}}));
  page.Send(envelope("screenshot", {{"name", "../../escape"}, {"data", "data:image/png;base64,AAAA"}}));
  page.Send(envelope("screenshot", {{"name", "shot"}, {"data", "data:image/png;base64,AAAB"}}));
  page.Send(envelope("screenshot", {{"name", "bad"}, {"data", "not a data url"}}));
  page.Send(envelope("sketch", {{"image", png}, {"element_count", 2}}));
  page.Send(envelope("sketch_capture", {{"id", "../app-screenshot-2"}, {"data", {{"elementCount", 3}, {"image", png}}}}));
  ASSERT_TRUE(WaitUntil([&] {
    return entriesOf("screenshot").size() == 3 && entriesOf("sketch").size() == 1 &&
           entriesOf("sketch_capture").size() == 1;
  }));
  ::unsetenv("TMPDIR");
  auto shots = entriesOf("screenshot");
  const auto& sketch = *entriesOf("sketch")[0].Sketch;
  const auto& capture = *entriesOf("sketch_capture")[0].SketchCapture;
  EXPECT_EQ(shots[0].Screenshot->Name, "shot");
  EXPECT_EQ(shots[0].Screenshot->Selector, "body");
  EXPECT_EQ(shots[1].Screenshot->Name, ".._.._escape");
  EXPECT_EQ(capture.ID, ".._app-screenshot-2");
  std::vector<std::string> paths = {shots[0].Screenshot->FilePath, shots[1].Screenshot->FilePath,
                                    shots[2].Screenshot->FilePath, sketch.FilePath, capture.FilePath};
  EXPECT_EQ(paths, (std::vector<std::string>{dir.path() + "/app-screenshot-2.png", dir.path() + "/app-screenshot-3.png",
                                             dir.path() + "/app-screenshot-4.png", dir.path() + "/app-sketch-5.png",
                                             dir.path() + "/app-sketch-6.png"}));
  // Two captures under one page name are two files; the planted links are
  // left as they were, and so is what they point at.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_NE(read(paths[0]), read(paths[2]));
  EXPECT_EQ(read(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/app-screenshot-1.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/app-shot.png"));
  // Pages show secrets: the images are for our own user only.
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The image is on disk only: not in the log, nor in what a tool reads.
  EXPECT_EQ(sketch.ImageData, "");
  EXPECT_EQ(capture.ImageData, "");
  for (const auto& e : proxy_->Logger()->Query(LogFilter{})) {
    EXPECT_EQ(ToJson(e).dump().find("base64"), std::string::npos) << ToJson(e).dump();
  }
  // A final stop takes the files with it; the links planted beside them stay.
  proxy_->RemoveCaptures();
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/app-screenshot-1.png"));
}

// A frame larger than any page report closes the connection as soon as its
// header announces it, before any of it is buffered.
TEST_F(MetricsTest, OversizedFrameClosesTheConnection) {
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(false) == 1; }));
  page.SendFrameHeader((64u << 20) + 1);
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (page.TryReceive()) {
    }
    ended = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ended.load() && proxy_->BroadcastActivityState(false) == 0; }));
  page.Shutdown();
  reader.join();
  EXPECT_EQ(page.CloseCode(), websocket::close_code::too_big);
}

// The status of the proxy's answer to a request sent on a plain socket, over
// IPv4 or IPv6 loopback; 0 when there is none. Only system calls, so that it
// may run in a forked child.
int statusOf(int port, bool v6, const char* request) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  a6.sin6_addr = in6addr_loopback;
  auto* addr = v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto len = static_cast<ssize_t>(std::strlen(request));
  if (::connect(fd, addr, v6 ? sizeof a6 : sizeof a4) != 0 || ::send(fd, request, len, MSG_NOSIGNAL) != len) {
    ::close(fd);
    return 0;
  }
  char reply[13] = {};
  size_t got = 0;
  while (got < 12) {
    ssize_t n = ::recv(fd, reply + got, 12 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == 12 ? std::atoi(reply + 9) : 0;  // "HTTP/1.1 403"
}

// Panel messages are typed into the user's AI tool, so another user's
// process may not open the page channel, over either loopback; the user's
// own may, and plain forwarding stays open to every local process.
TEST_F(MetricsTest, AnotherUsersProcessIsRefusedThePageChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  std::string upgrade = fmt::format(
      "GET /__korvane_metrics HTTP/1.1\r\nHost: localhost:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port_);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    EXPECT_EQ(statusOf(port_, v6, upgrade.c_str()), 101);
    LogCapture log;
    // Exit statuses are one byte: the status's hundreds.
    EXPECT_EQ(zelk::testing::RunAsNobody([&] { return statusOf(port_, v6, upgrade.c_str()) / 100; }), 4);
    EXPECT_THAT(log.Lines("[Proxy app]"),
                ::testing::ElementsAre(HasSubstr(std::string("refused a metrics connection from ") +
                                                 (v6 ? "::1" : "127.0.0.1") +
                                                 ": its socket belongs to user id 65534")));
  }
  EXPECT_EQ(zelk::testing::RunAsNobody([&] {
              return statusOf(port_, false, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n") / 100;
            }),
            2);
}

// An execution ends when no page that got the code is left to answer it,
// at once rather than at the caller's time limit; a page leaving while
// another may still answer ends nothing.
TEST_F(MetricsTest, ExecutionEndsWhenItsPagesGoAway) {
  auto skipActivity = [](Page& page) {
    json msg = page.Receive();
    while (msg.is_object() && msg.value("type", "") == "activity") msg = page.Receive();
    return msg;
  };
  Page first(port_), second(port_);
  ASSERT_TRUE(first.Connected() && second.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 2; }));
  auto exec = proxy_->ExecuteJavaScript("location.reload()");
  ASSERT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ(skipActivity(first)["id"], exec->ID);
  EXPECT_EQ(skipActivity(second)["id"], exec->ID);
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 1; }));
  second.Send(envelope("execution", {{"exec_id", exec->ID}, {"result", "still here"}}));
  auto answered = exec->Queue->Wait(std::chrono::seconds(15));
  ASSERT_TRUE(answered.result);
  EXPECT_EQ(answered.result->Result, "still here");

  auto orphan = proxy_->ExecuteJavaScript("location.reload()");
  ASSERT_TRUE(orphan) << orphan.error().Message();
  EXPECT_EQ(skipActivity(second)["id"], orphan->ID);
  second.Close();
  auto outcome = orphan->Queue->Wait(std::chrono::seconds(15));
  EXPECT_FALSE(outcome.result);
  EXPECT_FALSE(outcome.timedOut);
}

// A caller that stops waiting takes its execution along: nothing keeps it,
// and a late answer is only logged.
TEST_F(MetricsTest, ExecutionLeavesWithItsCaller) {
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 1; }));
  std::weak_ptr<ExecQueue> left;
  std::string id;
  {
    auto exec = proxy_->ExecuteJavaScript("new Promise(() => {})");
    ASSERT_TRUE(exec) << exec.error().Message();
    id = exec->ID;
    left = exec->Queue;
    auto outcome = exec->Queue->Wait(std::chrono::milliseconds(20));
    EXPECT_TRUE(outcome.timedOut);
  }
  EXPECT_TRUE(left.expired());
  page.Send(envelope("execution", {{"exec_id", id}, {"result", "late"}}));
  ASSERT_TRUE(WaitUntil([&] { return entriesOf("execution").size() == 1; }));
}

// A tab that stops reading delays neither the other tabs nor the caller:
// frames wait in its own queue, and when that queue is full the tab is
// closed.
TEST_F(MetricsTest, StalledPageIsQueuedThenClosed) {
  Page stalled(port_, "", "", 4096);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 1; }));
  Page healthy(port_);
  ASSERT_TRUE(healthy.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(true) == 2; }));

  std::atomic<int> toasts{0};
  std::atomic<bool> gotLast{false};
  std::thread reader([&] {
    while (auto msg = healthy.TryReceive()) {
      if (!msg->is_object() || msg->value("type", "") != "toast") continue;
      if ((*msg)["payload"]["title"] == "last") {
        gotLast = true;
        return;
      }
      ++toasts;
    }
  });
  // Each toast is a MiB; a few fill the stalled tab's socket buffers.
  const std::string big(1 << 20, 'x');
  constexpr int kFirst = 8;
  std::thread caller([&] {
    for (int i = 0; i < kFirst; ++i) (void)proxy_->BroadcastToast("info", "t", big, 0);
  });
  bool delivered = WaitUntil([&] { return toasts.load() == kFirst; }, std::chrono::seconds(5));
  caller.join();
  EXPECT_TRUE(delivered) << "the healthy tab got " << toasts.load() << " of " << kFirst << " toasts";

  // More than the stalled tab's queue holds: it is closed, the other stays.
  int reached = 2;
  for (int i = 0; i < 64 && reached == 2; ++i) {
    auto r = proxy_->BroadcastToast("info", "t", big, 0);
    reached = r ? *r : 0;
  }
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(stalled.ReadUntilClosed());
  auto last = proxy_->BroadcastToast("info", "last", "", 0);
  EXPECT_TRUE(last && *last == 1);
  EXPECT_TRUE(WaitUntil([&] { return gotLast.load(); }));
  healthy.Shutdown();
  reader.join();
}

// A frame that a tab does not take within the write deadline (10 s) closes
// that tab's connection.
TEST_F(MetricsTest, StalledWriteClosesThePage) {
  Page stalled(port_, "", "", 4096);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(false) == 1; }));
  // More than the socket buffers hold, less than the queue's bound.
  auto sent = proxy_->BroadcastToast("info", "big", std::string(12 << 20, 'x'), 0);
  ASSERT_TRUE(sent && *sent == 1);
  EXPECT_TRUE(WaitUntil([&] { return proxy_->BroadcastActivityState(false) == 0; }, std::chrono::seconds(30)));
}

// A frame of any kind nested far deeper than a page report ever is (yet
// well under the frame cap) is dropped as it is read, before anything copies
// it; the page's later frames and HTTP are served as before.
TEST_F(MetricsTest, DeeplyNestedFramesAreDropped) {
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  for (const char* type : {"error", "performance", "custom_log", "screenshot", "execution", "interactions",
                           "mutations", "panel_message", "sketch", "screenshot_capture", "element_capture",
                           "sketch_capture", "voice_start", "voice_stop"}) {
    SCOPED_TRACE(type);
    const std::string head = std::string(R"({"type":")") + type + R"(","url":"http://localhost/page","session_id":"s",)";
    page.SendText(head + R"("data":{"message":"deep","events":[{"x":)" + deep + R"(}],"payload":)" + deep + "}}");
    page.SendText(head + R"("data":)" + deep + "}");
  }
  page.Send(envelope("custom_log", {{"level", "info"}, {"message", "still here"}}));
  ASSERT_TRUE(WaitUntil([&] { return entriesOf("custom").size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(entriesOf("custom")[0].Custom->Message, "still here");
  EXPECT_EQ(countAll(), 1u);
  EXPECT_EQ(testing::Fetch(port_, "GET", "/after").status, 200);
}

// The wrapper's control server as the proxy's notifier reaches it: a Unix
// socket answering each /event with the next status of its list (200 once
// the list is used up). A closed gate holds every answer back.
class OverlayStub {
 public:
  OverlayStub(const std::string& path, std::vector<int> statuses) : statuses_(std::move(statuses)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string pending;
        testing::SeenRequest req;
        if (testing::readRequest(c, pending, req)) {
          gate.Wait();
          int status = 200;
          {
            std::lock_guard lock(mu_);
            if (next_ < statuses_.size()) status = statuses_[next_++];
            ++seen_;
          }
          testing::writeAll(c, testing::Target::Response(status, "application/json", "{}\n"));
        }
        ::close(c);
      }
    });
  }
  ~OverlayStub() {
    gate.Open();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  testing::Gate gate;

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> statuses_;
  size_t next_ = 0;
  int seen_ = 0;
};

// The page hears what became of each panel message, under the id it gave
// it: recorded in the log only while no wrapper is registered (and when the
// wrapper's typing queue is full or it cannot be reached), typed once the
// wrapper took it. A message over the size bound is refused with an error
// and one log line, and is not logged as a panel message.
TEST_F(MetricsTest, PanelMessagesAreAnsweredWithTheirOutcome) {
  zelk::testing::TempDir dir;
  std::string socket = dir.file("o.sock");
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  auto send = [&](const std::string& id, const std::string& text) {
    page.Send(envelope("panel_message", {{"id", id}, {"payload", {{"message", text}}}}));
    json frame = page.Receive();
    EXPECT_EQ(frame["type"], "panel_result") << frame;
    EXPECT_EQ(frame["payload"]["id"], id) << frame;
    return frame["payload"];
  };
  const std::string noWrapper = "no zelk run is connected to type it into an AI tool";

  json r = send("m1", "hello");
  EXPECT_EQ(r["status"], "logged");
  EXPECT_EQ(r["reason"], noWrapper);
  EXPECT_EQ(r["log_id"], "metric-1");

  OverlayStub overlay(socket, {200, 503});
  overlay.gate.Open();
  proxy_->SetOverlayEndpoint(socket);
  r = send("m2", "typed");
  EXPECT_EQ(r["status"], "typed") << r;
  r = send("m3", "full");
  EXPECT_EQ(r["status"], "logged");
  EXPECT_EQ(r["reason"], "the AI tool's typing queue is full; try again once it has caught up");
  proxy_->SetOverlayEndpoint(dir.file("nobody.sock"));
  r = send("m4", "lost");
  EXPECT_EQ(r["status"], "logged");
  EXPECT_EQ(r["reason"], "the zelk run wrapper did not answer");
  EXPECT_EQ(overlay.Seen(), 2);

  LogCapture log;
  r = send("m5", std::string(16 * 1024 + 1, 'x'));
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["error"], "message too long: 16385 bytes, at most 16384 bytes");
  EXPECT_THAT(log.Text(), HasSubstr("refused a panel message of metrics connection conn-"));
  auto logged = entriesOf("panel_message");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged.back().PanelMessage->Message, "lost");
}

// The post to the wrapper runs off the page's reader: while the wrapper is
// slow to answer, the page's other reports are still read and logged.
TEST_F(MetricsTest, SlowWrapperDoesNotHoldThePagesReports) {
  zelk::testing::TempDir dir;
  std::string socket = dir.file("o.sock");
  OverlayStub overlay(socket, {});
  proxy_->SetOverlayEndpoint(socket);
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  page.Send(envelope("panel_message", {{"id", "m1"}, {"payload", {{"message", "hi"}}}}));
  page.Send(envelope("custom_log", {{"level", "info"}, {"message", "after"}}));
  EXPECT_TRUE(WaitUntil([&] { return entriesOf("custom").size() == 1; }));
  overlay.gate.Open();
  json frame = page.Receive();
  EXPECT_EQ(frame["payload"]["status"], "typed") << frame;
}

// Each connection may have a few messages typed per window: later ones are
// refused (they count for nothing) until the oldest leaves the window; a
// message over the size bound is refused whatever the rate.
TEST(PanelBudget, SizeAndRate) {
  using namespace std::chrono_literals;
  PanelBudget budget(PanelLimits{.maxBytes = 100, .maxMessages = 2, .window = 10s});
  auto t0 = PanelBudget::Clock::time_point{} + 1h;
  auto admit = [&](size_t bytes, PanelBudget::Clock::time_point at) { return budget.Admit(bytes, at).value_or("ok"); };
  EXPECT_EQ(admit(101, t0), "message too long: 101 bytes, at most 100 bytes");
  EXPECT_EQ(admit(100, t0), "ok");
  EXPECT_EQ(admit(1, t0 + 4s), "ok");
  EXPECT_EQ(admit(1, t0 + 5s), "too many messages: at most 2 every 10 s; try again in 5 s");
  EXPECT_EQ(admit(1, t0 + 9999ms), "too many messages: at most 2 every 10 s; try again in 1 s");
  EXPECT_EQ(admit(1, t0 + 10s), "ok");
  EXPECT_NE(admit(1, t0 + 13s), "ok");

  ::setenv(kPanelMaxBytesEnv, "64", 1);
  ::setenv(kPanelRateEnv, "0", 1);  // not positive: the default
  PanelLimits fromEnv = PanelLimitsFromEnv();
  ::unsetenv(kPanelMaxBytesEnv);
  ::unsetenv(kPanelRateEnv);
  EXPECT_EQ(fromEnv.maxBytes, 64u);
  EXPECT_EQ(fromEnv.maxMessages, PanelLimits{}.maxMessages);
}

}  // namespace
}  // namespace zelk::proxy
