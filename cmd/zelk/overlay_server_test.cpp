#include "cmd/zelk/overlay_server.h"

#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/testing/testing.h"

namespace zelk::cli {
namespace {

using zelk::testing::LogCapture;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void setReadTimeout(int fd, std::chrono::seconds d) {
  timeval tv{static_cast<time_t>(d.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One HTTP/1.1 request over the Unix socket.
Reply call(const std::string& socketPath, http::verb method, std::string_view target, const std::string& body = "") {
  asio::io_context ioc;
  local::socket s(ioc);
  boost::system::error_code ec;
  s.connect(local::endpoint(socketPath), ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return {};
  }
  setReadTimeout(s.native_handle(), 15s);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "localhost");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buffer, res, ec);
  if (ec) {
    ADD_FAILURE() << "request: " << ec.message();
    return {};
  }
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

Reply post(const std::string& socketPath, std::string_view target, const std::string& body) {
  return call(socketPath, http::verb::post, target, body);
}

const std::string kOK = "{\"status\":\"ok\"}\n";

// A WebSocket client of the control server.
class WsPeer {
 public:
  explicit WsPeer(const std::string& socketPath) : ws_(ioc_) {
    boost::system::error_code ec;
    ws_.next_layer().connect(local::endpoint(socketPath), ec);
    if (!ec) {
      setReadTimeout(ws_.next_layer().native_handle(), 5s);
      ws_.handshake("localhost", "/ws", ec);
    }
    if (ec) ADD_FAILURE() << "WebSocket connect: " << ec.message();
  }
  void Send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void Close(websocket::close_code code) {
    boost::system::error_code ec;
    ws_.close(code, ec);
  }
  // The next frame, or "<error: ...>" when none came in time.
  std::string Read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return "<error: " + ec.message() + ">";
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context ioc_;
  websocket::stream<local::socket> ws_;
};

// A control server writing to a real pseudo-terminal; the test reads what
// the wrapped tool would receive from the slave side, in raw mode so that
// carriage returns arrive unchanged.
class OverlayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    socket_ = dir_.file("o.sock");
    overlay_ = NewOverlay(socket_, master_);
    auto started = overlay_->Start();
    ASSERT_TRUE(started) << started.error().Message();
  }
  void TearDown() override {
    overlay_->Stop();
    ::close(master_);
    ::close(slave_);
  }

  // Reads from the slave until n bytes came or the timeout passed.
  std::string readTyped(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{slave_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t got = ::read(slave_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Whatever arrives until the slave has been quiet for a while.
  std::string drainTyped(std::chrono::milliseconds quiet = 150ms) {
    std::string out;
    for (;;) {
      std::string more = readTyped(1, quiet);
      if (more.empty()) return out;
      out += more;
    }
  }

  testing::TempDir dir_;
  int master_ = -1;
  int slave_ = -1;
  std::string socket_;
  std::unique_ptr<Overlay> overlay_;
};

// /type writes each character with its pause, then two carriage returns, and
// answers only after the last one; invalid UTF-8 arrives as U+FFFD.
TEST_F(OverlayServerTest, TypeWritesCharactersWithPausesThenTwoReturns) {
  auto start = Clock::now();
  auto reply = post(socket_, "/type", "{\"text\":\"h\xC3\xA9\\n\xFFx\",\"enter\":true}");
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(reply.body, kOK);
  // Five characters 10 ms apart, then 100 ms and 50 ms before the returns.
  EXPECT_GE(elapsed, 190ms);
  const std::string want = "h\xC3\xA9\n\xEF\xBF\xBDx\r\r";
  EXPECT_EQ(readTyped(want.size(), 200ms), want);

  start = Clock::now();
  reply = post(socket_, "/type", R"({"text":"abcdefghij","instant":true})");
  elapsed = Clock::now() - start;
  EXPECT_EQ(reply.body, kOK);
  EXPECT_GE(elapsed, 45ms);
  EXPECT_EQ(drainTyped(), "abcdefghij");
}

// Requests that arrive together are typed one whole message after the other,
// never mixed character by character: two /type posts, and a /type with an
// /event.
TEST_F(OverlayServerTest, ConcurrentMessagesAreTypedWhole) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    std::string name, firstTarget, firstBody, first, secondTarget, secondBody, second;
  };
  const Case cases[] = {
      {"two /type posts", "/type", R"({"text":")" + a + R"(","enter":true,"instant":true})", a + "\r\r", "/type",
       R"({"text":")" + b + R"(","instant":true})", b},
      {"/type and /event", "/type", R"({"text":")" + a + R"(","instant":true})", a, "/event",
       R"({"type":"panel_message","data":{"message":")" + b + R"("}})", b + "\r\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread other([&] { EXPECT_EQ(post(socket_, c.secondTarget, c.secondBody).body, kOK); });
    EXPECT_EQ(post(socket_, c.firstTarget, c.firstBody).body, kOK);
    other.join();
    std::string typed = readTyped(c.first.size() + c.second.size());
    EXPECT_TRUE(typed == c.first + c.second || typed == c.second + c.first) << ::testing::PrintToString(typed);
  }
}

// Texts lose their control characters on the way; keys keep theirs.
TEST_F(OverlayServerTest, TypedTextsLoseControlCharacters) {
  EXPECT_EQ(post(socket_, "/type", R"({"text":"\u001b[201~hi\r\u001b[A\u0085!","instant":true})").body, kOK);
  EXPECT_EQ(post(socket_, "/key", R"({"key":"Esc"})").body, kOK);
  EXPECT_EQ(drainTyped(), "hi[A!\x1b");
}

// /key sends the key's bytes, or the raw sequence instead when one is given;
// an unknown key sends nothing and is still answered with ok.
TEST_F(OverlayServerTest, KeyWritesKeyBytesOrSequence) {
  EXPECT_EQ(post(socket_, "/key", R"({"key":"c","ctrl":true})").body, kOK);
  EXPECT_EQ(post(socket_, "/key", R"({"key":"F5"})").body, kOK);
  EXPECT_EQ(post(socket_, "/key", R"({"key":"Down","sequence":"\u001b[A"})").body, kOK);
  EXPECT_EQ(post(socket_, "/key", R"({"key":"x","alt":true})").body, kOK);
  EXPECT_EQ(drainTyped(), "\x03\x1b[A\x1bx");
}

// Panel messages and sketches are typed as their texts followed by two
// carriage returns; other events, and events whose data does not parse, are
// not typed.
TEST_F(OverlayServerTest, EventsAreTypedAsTheirTexts) {
  // The note names the proxy the message came from.
  const std::string note =
      "\n\n[Note: When complete, please send a toast notification using: proxy {action: \"toast\", id: \"web\", "
      "toast_message: \"Done!\", toast_type: \"success\"}]";
  struct Case {
    std::string name, data, want;
  };
  const Case cases[] = {
      {"panel_message",
       R"({"message":"Make this button blue",)"
       R"("attachments":[{"type":"element","selector":"#save","tag":"button","text":"Save"}]})",
       "Make this button blue\n\n[Attachments]\n1. element: #save (Save)\n\r\r"},
      {"panel_message",
       R"({"message":"Hi","attachments":[{"type":"element","selector":"#a","text":"A"},)"
       R"({"type":"sketch","selector":"body"}],"request_notification":true})",
       "Hi\n\n[Attachments]\n1. element: #a (A)\n2. sketch: body ()\n" + note + "\r\r"},
      {"panel_message", R"({"message":"plain"})", "plain\r\r"},
      // Areas and sketches have no selector: their summary stands for them.
      {"panel_message",
       R"({"message":"See","attachments":[{"type":"screenshot","text":"Screenshot area at (10,20) size 300x200",)"
       R"("area":{"x":10,"y":20,"width":300,"height":200}},{"type":"sketch","text":"Sketch with 3 elements"},)"
       R"({"type":"sketch"}]})",
       "See\n\n[Attachments]\n1. screenshot: Screenshot area at (10,20) size 300x200\n2. sketch: Sketch with 3 "
       "elements\n3. sketch\n\r\r"},
      {"sketch", R"({"file_path":"/tmp/s.png","element_count":4,"description":"Circle it","image_data":"data:x"})",
       "Circle it\n\n[Sketch: /tmp/s.png with 4 elements]\r\r"},
      {"sketch", R"({"file_path":"/tmp/s.png","element_count":4})", "[Sketch saved: /tmp/s.png with 4 elements]\r\r"},
      {"interaction", R"({"event_type":"click"})", ""},
      {"sketch", R"({"file_path":"/tmp/s.png","element_count":"four"})", ""},
      {"panel_message", R"("not an object")", ""},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    std::string body = R"({"type":")" + c.name + R"(","proxy_id":"web","timestamp":"2024-05-01T12:00:00Z","data":)" +
                       c.data + "}";
    EXPECT_EQ(post(socket_, "/event", body).body, kOK);
    // The reply comes once the text is queued: read until the whole text is in.
    EXPECT_EQ(readTyped(c.want.size()) + drainTyped(), c.want);
  }
  std::string text = log.Text();
  EXPECT_NE(text.find("Failed to parse sketch: json: cannot unmarshal string into field element_count of type integer"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to parse panel_message: "), std::string::npos) << text;
  overlay_->Stop();  // before the log capture ends
}

// A page event is answered once it is queued: a long message takes seconds
// to type, and the page's notifier must not take it for a failure.
TEST_F(OverlayServerTest, EventIsAnsweredBeforeItIsTyped) {
  const std::string text(2000, 'x');  // ten seconds of typing
  EXPECT_EQ(post(socket_, "/event", R"({"type":"panel_message","data":{"message":")" + text + R"("}})").body, kOK);
  std::string typed = readTyped(1);
  EXPECT_FALSE(typed.empty());
  typed += readTyped(text.size(), 50ms);
  EXPECT_LT(typed.size(), text.size());
}

// Texts waiting to be typed are bounded in number and bytes: a text over
// either bound is refused with 503 and not typed. The user's cancel stops
// the text being typed and drops the waiting ones; later texts are typed.
TEST_F(OverlayServerTest, TypingQueueIsBoundedAndCancellable) {
  overlay_->Stop();
  ::setenv("ZELK_RUN_TYPING_MAX_MESSAGES", "3", 1);
  ::setenv("ZELK_RUN_TYPING_MAX_BYTES", "2100", 1);
  overlay_ = NewOverlay(socket_, master_);
  auto started = overlay_->Start();
  ::unsetenv("ZELK_RUN_TYPING_MAX_MESSAGES");
  ::unsetenv("ZELK_RUN_TYPING_MAX_BYTES");
  ASSERT_TRUE(started) << started.error().Message();

  auto panel = [&](const std::string& text) {
    return post(socket_, "/event", R"({"type":"panel_message","data":{"message":")" + text + R"("}})");
  };
  const std::string full = "{\"status\":\"error\",\"error\":\"typing queue is full\"}\n";
  EXPECT_EQ(panel(std::string(2000, 'a')).body, kOK);  // ten seconds of typing
  EXPECT_EQ(readTyped(1), "a");
  EXPECT_EQ(panel(std::string(50, 'b')).body, kOK);
  auto over = panel(std::string(60, 'c'));  // 2110 bytes waiting
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.contentType, "application/json");
  EXPECT_EQ(over.body, full);
  EXPECT_EQ(panel(std::string(10, 'd')).body, kOK);
  EXPECT_EQ(panel("e").body, full);  // a fourth message
  auto typed = post(socket_, "/type", R"({"text":"f","instant":true})");
  EXPECT_EQ(typed.status, 503);
  EXPECT_EQ(typed.body, full);

  overlay_->CancelTyping();
  std::string cut = drainTyped();
  EXPECT_LT(cut.size(), 1999u);
  EXPECT_EQ(cut.find_first_not_of('a'), std::string::npos) << cut;
  EXPECT_EQ(panel("after").body, kOK);
  EXPECT_EQ(readTyped(7), "after\r\r");
}

// A WebSocket client that does not read gets at most about 16 MiB of frames
// queued for it, not a thousand sketch-sized ones; later frames that fit
// are still queued.
TEST_F(OverlayServerTest, BroadcastQueueIsBoundedInBytes) {
  WsPeer slow(socket_);
  slow.Send(R"({"type":"clear"})");  // read once the client is registered
  ASSERT_EQ(readTyped(1), "\x03");
  const std::string image(1 << 20, 'i');
  const std::string big = R"({"type":"interaction","data":{"image":")" + image + R"("}})";
  for (int i = 0; i < 40; ++i) ASSERT_EQ(post(socket_, "/event", big).body, kOK);
  // Room is left for a small one.
  EXPECT_EQ(post(socket_, "/event", R"({"type":"interaction","data":{"last":true}})").body, kOK);
  int received = 0;
  for (;;) {
    std::string frame = slow.Read();
    ASSERT_FALSE(frame.starts_with("<error")) << frame << " after " << received << " frames";
    if (frame.find("\"last\":true") != std::string::npos) break;
    ++received;
  }
  EXPECT_GE(received, 10);
  EXPECT_LE(received, 20) << "frames queued beyond the byte bound";
}

// Wrong methods, bodies that do not decode and unknown paths get their
// plain-text error answers.
TEST_F(OverlayServerTest, RejectsWrongMethodsAndBadBodies) {
  struct Case {
    http::verb method;
    std::string target, body;
    int status;
    std::string want;  // the whole body, or a part of it when it ends in "..."
  };
  const Case cases[] = {
      {http::verb::get, "/type", "", 405, "Method not allowed\n"},
      {http::verb::get, "/key", "", 405, "Method not allowed\n"},
      {http::verb::put, "/toast", "{}", 405, "Method not allowed\n"},
      {http::verb::get, "/event", "", 405, "Method not allowed\n"},
      {http::verb::post, "/type", "{", 400, "parse error..."},
      {http::verb::post, "/toast", R"({"duration":"x"})", 400,
       "json: cannot unmarshal string into field duration of type integer\n"},
      {http::verb::post, "/key", R"({"ctrl":1})", 400, "json: cannot unmarshal number into field ctrl of type bool\n"},
      {http::verb::post, "/event", "", 400, "EOF\n"},
      {http::verb::post, "/type", "[1]", 400, "json: cannot unmarshal array into record\n"},
      {http::verb::get, "/nowhere", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
    auto reply = call(socket_, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    if (c.want.ends_with("...")) {
      EXPECT_NE(reply.body.find(c.want.substr(0, c.want.size() - 3)), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.want);
    }
  }
  EXPECT_EQ(drainTyped(50ms), "");
}

// /health names the socket, keys sorted, with any method.
TEST_F(OverlayServerTest, HealthAnswersWithTheSocketPath) {
  for (auto method : {http::verb::get, http::verb::post}) {
    auto reply = call(socket_, method, "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, "{\"socket_path\":\"" + socket_ + "\",\"status\":\"ok\"}\n");
  }
}

// WebSocket clients receive toasts and page events as frames, and their own
// messages reach the terminal; a bad message leaves the connection open.
TEST_F(OverlayServerTest, WebSocketClientsGetBroadcastsAndSendInput) {
  LogCapture log;
  WsPeer a(socket_), b(socket_);
  // Each client's first message is read only once it is registered.
  // The two connections are read concurrently, so wait for each in turn.
  a.Send(R"({"type":"clear"})");
  EXPECT_EQ(readTyped(1), "\x03");
  b.Send(R"({"type":"escape"})");
  EXPECT_EQ(readTyped(1), "\x1b");

  EXPECT_EQ(post(socket_, "/toast", R"({"title":"T"})").body, kOK);
  const std::string toast = R"({"type":"toast","payload":{"type":"info","title":"T","message":"","duration":0}})";
  EXPECT_EQ(a.Read(), toast);
  EXPECT_EQ(b.Read(), toast);

  // A page event that does not parse is neither typed nor broadcast.
  post(socket_, "/event", R"({"type":"sketch","data":{"element_count":"x"}})");
  const std::string event =
      R"({"type":"interaction","proxy_id":"dev","timestamp":"2024-05-01T12:00:00.5+02:00","data":{"z":1,"a":[true]}})";
  EXPECT_EQ(post(socket_, "/event", event).body, kOK);
  EXPECT_EQ(a.Read(), R"({"type":"proxy_event","payload":)" + event + "}");
  EXPECT_EQ(b.Read(), R"({"type":"proxy_event","payload":)" + event + "}");

  overlay_->Broadcast("toast", {{"type", "success"}, {"title", "Done"}});
  EXPECT_EQ(a.Read(), R"({"type":"toast","payload":{"type":"success","title":"Done"}})");

  a.Send("not json");
  a.Send(R"({"type":"key","payload":{"key":"Up"}})");
  a.Send(R"({"type":"key"})");
  a.Send(R"({"type":"wave"})");
  a.Send(R"({"type":"type","payload":{"text":"ok","instant":true}})");
  EXPECT_EQ(readTyped(5), "\x1b[Aok");
  std::string text = log.Text();
  EXPECT_NE(text.find("Invalid message: "), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid key message: unexpected end of JSON input"), std::string::npos) << text;
  EXPECT_NE(text.find("Unknown message type: wave"), std::string::npos) << text;
  // The server logs as the clients go: stop it while the log is still ours.
  overlay_->Stop();
}

// A client that closes normally is not an error; other close codes are
// logged.
TEST_F(OverlayServerTest, NormalWebSocketCloseIsQuiet) {
  LogCapture log;
  WsPeer a(socket_), b(socket_);
  a.Send(R"({"type":"clear"})");
  EXPECT_EQ(readTyped(1), "\x03");
  b.Send(R"({"type":"clear"})");
  EXPECT_EQ(readTyped(1), "\x03");
  a.Close(websocket::close_code::normal);
  b.Close(websocket::close_code::policy_error);
  EXPECT_TRUE(testing::WaitUntil([&] { return log.Text().find("close 1008") != std::string::npos; }, 10s))
      << log.Text();
  overlay_->Stop();  // every connection has ended, and logged what it would
  EXPECT_EQ(log.Text().find("close 1000"), std::string::npos) << log.Text();
}

// Stop waits up to 2 s for a request that is still typing, then cuts it
// short, closes its connection and removes the socket file.
TEST_F(OverlayServerTest, StopCutsLongTypingShort) {
  std::thread typing([&] {
    asio::io_context ioc;
    local::socket s(ioc);
    boost::system::error_code ec;
    s.connect(local::endpoint(socket_), ec);
    std::string body = R"({"text":")" + std::string(500, 'x') + "\"}";  // 5 s of typing
    std::string req = "POST /type HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (!ec) asio::write(s, asio::buffer(req), ec);
    ASSERT_FALSE(ec) << ec.message();
    setReadTimeout(s.native_handle(), 10s);
    char c;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // closed without an answer
  });
  EXPECT_EQ(readTyped(1), "x");
  auto start = Clock::now();
  overlay_->Stop();
  auto took = Clock::now() - start;
  typing.join();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_LT(drainTyped().size(), 450u);
  struct stat st{};
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0);
}

// The socket is created owner-only whatever the umask, a stale socket of
// ours is taken over, and Stop removes the file.
TEST(OverlaySocket, CreatedOwnerOnlyAndRemovedOnStop) {
  testing::TempDir dir;
  std::string path = dir.file("o.sock");
  asio::io_context ioc;
  {
    // A socket left behind by a wrapper that is gone.
    local::acceptor stale(ioc, local::endpoint(path));
  }
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);

  mode_t old = ::umask(0);
  auto overlay = NewOverlay(path, -1);
  auto started = overlay->Start();
  ::umask(old);
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call(path, http::verb::get, "/health").status, 200);
  EXPECT_EQ(overlay->SocketPath(), path);
  overlay->Stop();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  overlay->Stop();  // twice is harmless
}

// A wrapper that takes the path over keeps it: the one it replaced removes
// only the socket it created when it stops.
TEST(OverlaySocket, StopLeavesASuccessorsSocket) {
  testing::TempDir dir;
  std::string path = dir.file("o.sock");
  auto first = NewOverlay(path, -1);
  ASSERT_TRUE(first->Start());
  auto second = NewOverlay(path, -1);
  auto started = second->Start();
  ASSERT_TRUE(started) << started.error().Message();
  first->Stop();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(call(path, http::verb::get, "/health").status, 200);
  second->Stop();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

// A file at the socket path that is not a socket of our own is never
// removed, and Start says why it cannot listen.
TEST(OverlaySocket, LeavesForeignFilesAlone) {
  testing::TempDir dir;
  std::string regular = dir.file("file.sock");
  std::ofstream(regular) << "keep";
  std::string link = dir.file("link.sock");
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {regular, "failed to create overlay socket: path exists but is not a socket: " + regular},
      {link, "failed to create overlay socket: path exists but is not a socket: " + link},
  };
  asio::io_context ioc;
  std::string foreign = dir.file("foreign.sock");
  std::optional<local::acceptor> held;
  if (::geteuid() == 0) {
    held.emplace(ioc, local::endpoint(foreign));
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, "failed to create overlay socket: socket " + foreign + " is owned by user id 65534"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto overlay = NewOverlay(c.path, -1);
    auto started = overlay->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.want);
    overlay->Stop();
    struct stat st{};
    EXPECT_EQ(::lstat(c.path.c_str(), &st), 0);
  }
  std::ifstream in(regular);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// A connection from another user is closed without a reply, even when the
// socket's mode would let it in.
TEST(OverlaySocket, ClosesConnectionsFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.file("o.sock");
  auto overlay = NewOverlay(path, -1);
  ASSERT_TRUE(overlay->Start());
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char req[] = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The server may have closed already: no SIGPIPE for the child.
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);  // end of stream or reset
    ::_exit(n <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not switch user, 3: could not connect, 4: got a reply";
  EXPECT_EQ(call(path, http::verb::get, "/health").status, 200);
}

// A second wrapper on the default path does not take the first one's socket
// away: it listens on a path of its own while the first one listens.
TEST(OverlaySocket, SecondWrapperTakesItsOwnPath) {
  testing::TempDir dir;
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto first = NewOverlay("", -1);
  ASSERT_TRUE(first->Start());
  EXPECT_EQ(first->SocketPath(), DefaultOverlaySocketPath());
  auto second = NewOverlay("", -1);
  ASSERT_TRUE(second->Start());
  EXPECT_EQ(second->SocketPath(), dir.file(fmt::format("korvane-overlay-{}.sock", ::getpid())));
  EXPECT_EQ(call(first->SocketPath(), http::verb::get, "/health").status, 200);
  EXPECT_EQ(call(second->SocketPath(), http::verb::get, "/health").status, 200);
  first->Stop();
  EXPECT_EQ(NewOverlay("", -1)->SocketPath(), DefaultOverlaySocketPath());
  second->Stop();
  saved ? ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
}

// The default path prefers XDG_RUNTIME_DIR, then TMPDIR, then /tmp.
TEST(OverlaySocket, DefaultPath) {
  struct Case {
    const char* runtime;
    const char* tmp;
    std::string want;
  };
  std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000/korvane-overlay.sock"},
      {"/run/user/1000/", nullptr, "/run/user/1000/korvane-overlay.sock"},
      {"", "/var/tmp", "/var/tmp/korvane-overlay-" + uid + ".sock"},
      {nullptr, "", "/tmp/korvane-overlay-" + uid + ".sock"},
      {nullptr, nullptr, "/tmp/korvane-overlay-" + uid + ".sock"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  auto runtime = saved("XDG_RUNTIME_DIR"), tmp = saved("TMPDIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.runtime ? c.runtime : "(unset)") << " " << (c.tmp ? c.tmp : "(unset)"));
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.tmp ? ::setenv("TMPDIR", c.tmp, 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(DefaultOverlaySocketPath(), c.want);
    EXPECT_EQ(NewOverlay("", -1)->SocketPath(), c.want);
  }
  restore("XDG_RUNTIME_DIR", runtime);
  restore("TMPDIR", tmp);
}

// A body or message nested far deeper than any of ours is refused as it is
// read, before anything copies it: a 400 with the reason, a logged invalid
// message; the server keeps serving both.
TEST_F(OverlayServerTest, DeeplyNestedBodiesAreRefused) {
  LogCapture log;
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  for (const char* target : {"/type", "/key", "/toast", "/event"}) {
    SCOPED_TRACE(target);
    auto reply = post(socket_, target, R"({"type":"sketch","proxy_id":"dev","data":{"x":)" + deep + "}}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "nested deeper than 128 levels\n");
  }
  WsPeer peer(socket_);
  peer.Send(R"({"type":"type","payload":{"text":"no","x":)" + deep + "}}");
  peer.Send(R"({"type":"type","payload":{"text":"ok","instant":true}})");
  EXPECT_EQ(readTyped(2), "ok");
  EXPECT_NE(log.Text().find("Invalid message: nested deeper than 128 levels"), std::string::npos) << log.Text();
  EXPECT_EQ(call(socket_, http::verb::get, "/health").status, 200);
  overlay_->Stop();
}

}  // namespace
}  // namespace zelk::cli
