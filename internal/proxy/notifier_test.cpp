/*
 * Exercises the notifier through its public methods, mostly over real Unix sockets in temporary
 * directories. The peer behind the socket varies by test: nobody, a listener that never accepts, a
 * stub server on its own thread, or a forked child running as another user. The tests compare the
 * returned results, the captured log lines and the requests the stub recorded. Error and log texts
 * are matched word for word, so rewording a message in the notifier means changing it here too.
 */
#include "internal/proxy/notifier.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/proxy/proxy_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using zelk::testing::LogCapture;

using namespace std::chrono_literals;

// Returns a listening descriptor owned by the caller, or -1 if bind or listen fails. Clients can
// connect as soon as this returns, even before anyone calls accept. The path must not exist yet
// and must be shorter than sun_path; its terminating null comes from the zeroed addr.
int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stand-in for the wrapper's control server: records every request and
// answers /event with 202 and everything else with 500, which the notifier
// must not mind.
class OverlayStub {
 public:
  explicit OverlayStub(const std::string& path) : fd_(listenUnix(path)) {
    // Started in the constructor body rather than the initializer list, because mu_ and seen_ are
    // declared after thread_ and must exist before the loop uses them.
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one at a time, in the order they came. The loop ends when accept4
        // fails, which the destructor brings about.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string pending;
        testing::SeenRequest req;
        if (testing::readRequest(c, pending, req)) {
          // The trailing space ends the request path, so a longer path such as /events would not
          // match.
          bool event = req.head.starts_with("POST /event ");
          std::string body = "{\"status\":\"ok\"}\n";
          testing::writeAll(c, testing::Target::Response(event ? 202 : 500, "application/json", body));
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        ::close(c);
      }
    });
  }
  // Shutting the listener down makes the blocked accept4 fail, so the thread leaves its loop;
  // without that, join would wait for ever.
  ~OverlayStub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Copies under the lock, since the server thread appends to the same vector.
  std::vector<testing::SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<testing::SeenRequest> seen_;
};

// Without an endpoint events are dropped with one log line and nothing
// fails; an empty endpoint disables a notifier that had one.
TEST(OverlayNotifier, DisabledDropsEvents) {
  LogCapture log;
  auto n = NewOverlayNotifier();
  EXPECT_FALSE(n->IsEnabled());
  n->SetEndpoint("/tmp/somewhere.sock");
  EXPECT_TRUE(n->IsEnabled());
  n->SetEndpoint("");
  EXPECT_FALSE(n->IsEnabled());
  EXPECT_EQ(n->GetEndpoint(), "");

  // A result is true when it holds a value, so the 0 returned for a dropped message passes.
  EXPECT_TRUE(n->NotifyPanelMessage("dev", PanelMessage{}));
  EXPECT_TRUE(n->TypeToOverlay("hi", true));
  EXPECT_TRUE(n->SendKeyToOverlay("c", true, false, false));
  // Only the panel message leaves a line: it goes through send, which logs the drop, while the
  // text and key calls return without logging.
  EXPECT_EQ(log.Lines("[OverlayNotifier]"),
            std::vector<std::string>{"[OverlayNotifier] not enabled or no client, dropping event type=panel_message"});
}

// A socket path with nobody behind it fails at once, and the failure is
// logged and returned.
TEST(OverlayNotifier, MissingOverlayFailsAtOnce) {
  zelk::testing::TempDir dir;
  // The file is never created, so connect fails with "no such file" rather than waiting for the
  // time limit.
  std::string path = dir.file("none.sock");
  LogCapture log;
  auto n = NewOverlayNotifier();
  n->SetEndpoint(path);
  auto sent = n->NotifySketch("dev", SketchEntry{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "Post \"http://localhost/event\": dial unix " + path + ": connect: no such file or directory");
  // The first line is written before the post is tried and the second once it has failed, with the
  // same text the caller gets.
  EXPECT_EQ(log.Lines("[OverlayNotifier]"), (std::vector<std::string>{
                             "[OverlayNotifier] sending event type=sketch to socket=" + path,
                             "[OverlayNotifier] failed to send event to overlay: " + sent.error().Message(),
                         }));
  auto typed = n->TypeToOverlay("hi", false);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(),
            "Post \"http://localhost/type\": dial unix " + path + ": connect: no such file or directory");
}

// An overlay that takes the connection but never answers is given up on
// after the request time limit (5 s unless the notifier is given another).
TEST(OverlayNotifier, SilentOverlayTimesOut) {
  EXPECT_EQ(kOverlayRequestTimeout, 5s);
  zelk::testing::TempDir dir;
  std::string path = dir.file("mute.sock");
  int fd = listenUnix(path);  // never accepts: the request sits in the backlog
  ASSERT_GE(fd, 0);
  LogCapture log;
  // A short limit keeps the test quick, and since 50 is not a multiple of 1000 the message gives
  // it in milliseconds.
  auto n = NewOverlayNotifier(50ms);
  n->SetEndpoint(path);
  // The kernel completes the connection from the backlog and buffers the request, so it is the
  // wait for the response headers that runs out.
  auto sent = n->NotifyPanelMessage("dev", PanelMessage{});
  ::close(fd);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "Post \"http://localhost/event\": timed out after 50ms awaiting response headers");
  EXPECT_EQ(log.Lines("[OverlayNotifier]").back(), "[OverlayNotifier] failed to send event to overlay: " + sent.error().Message());
}

// Events, typed text and keys reach the overlay as JSON posts with the
// bodies it expects; any answer counts as delivered.
TEST(OverlayNotifier, PostsEventsTextAndKeys) {
  zelk::testing::TempDir dir;
  std::string path = dir.file("o.sock");
  OverlayStub overlay(path);
  LogCapture log;
  auto n = NewOverlayNotifier();
  n->SetEndpoint(path);

  SketchEntry sketch;
  sketch.ID = "sketch-1";
  sketch.Description = "Circle it";
  sketch.ImageData = "data:image/png;base64,iVBORw0KGgo=";
  sketch.FilePath = "/tmp/s.png";
  sketch.ElementCount = 4;
  // Lower bound for the timestamp of the first event, checked below.
  auto before = Now();
  ASSERT_TRUE(n->NotifySketch("dev", sketch));
  PanelMessage panel;
  panel.Message = "Make this button blue";
  ASSERT_TRUE(n->NotifyPanelMessage("dev", panel));
  // The keys are given out of order to show that they are sent sorted.
  ASSERT_TRUE(n->NotifyCustom("dev", "custom", nlohmann::json{{"b", 1}, {"a", 2}}));
  // The stub answers this and the key post with 500, yet both succeed: an HTTP status is not
  // treated as an error.
  ASSERT_TRUE(n->TypeToOverlay("hi", true));
  ASSERT_TRUE(n->SendKeyToOverlay("c", true, false, false));

  auto seen = overlay.Seen();
  // Five calls made five posts. Each call blocks until it is answered, so the index in seen
  // follows the order of the calls.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& req : seen) {
    EXPECT_TRUE(req.head.starts_with("POST /")) << req.head;
    EXPECT_EQ(req.Header("Host"), "localhost");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }

  // Parsed as ordered_json to keep the order in which the keys were sent; a plain json would sort
  // them and make the check on keys meaningless.
  auto event = nlohmann::ordered_json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "proxy_id", "timestamp", "data"}));
  EXPECT_EQ(event["type"], "sketch");
  EXPECT_EQ(event["proxy_id"], "dev");
  auto at = ParseRFC3339(event["timestamp"].get<std::string>());
  ASSERT_TRUE(at) << event["timestamp"];
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, Now());
  EXPECT_EQ(event["data"]["image_data"], sketch.ImageData);
  EXPECT_EQ(event["data"]["file_path"], "/tmp/s.png");
  EXPECT_EQ(event["data"]["element_count"], 4);

  event = nlohmann::ordered_json::parse(seen[1].body);
  EXPECT_EQ(event["type"], "panel_message");
  EXPECT_EQ(event["data"]["message"], "Make this button blue");
  event = nlohmann::ordered_json::parse(seen[2].body);
  EXPECT_EQ(event["type"], "custom");
  EXPECT_EQ(event["data"].dump(), R"({"a":2,"b":1})");

  EXPECT_TRUE(seen[3].head.starts_with("POST /type "));
  EXPECT_EQ(seen[3].body, R"({"enter":true,"instant":true,"text":"hi"})");
  EXPECT_TRUE(seen[4].head.starts_with("POST /key "));
  EXPECT_EQ(seen[4].body, R"({"alt":false,"ctrl":true,"key":"c","shift":false})");

  auto lines = log.Lines("[OverlayNotifier]");
  // Three events leave two lines each, one before the post and one after; the text and key posts
  // leave none.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[OverlayNotifier] sending event type=sketch to socket=" + path);
  EXPECT_EQ(lines[1], "[OverlayNotifier] event sent successfully, status=202");
}

// An overlay socket served by another user is not sent anything.
TEST(OverlayNotifier, RefusesAnOverlayOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // The directory is opened to everybody below, so that the child can still create its socket
  // there after giving up root.
  zelk::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string path = dir.file("o.sock");
  // The child writes one byte here once it is listening, which keeps the parent from connecting
  // too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = listenUnix(path);
    if (fd < 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    // Bounds the read below to two seconds, so the child ends even if the connection stays open
    // and silent.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    // A closed connection reads as 0 and a timeout as -1, and both exit with 0. Any byte received
    // means that the notifier wrote to a foreign server, reported as 4.
    ssize_t got = ::read(c, buf, sizeof buf);
    ::_exit(got > 0 ? 4 : 0);
  }
  ::close(ready[1]);
  char r;
  // The parent has closed its own write end, so if the child exits early this reads 0 and fails
  // the test instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  LogCapture log;
  auto n = NewOverlayNotifier();
  n->SetEndpoint(path);
  auto sent = n->NotifyPanelMessage("dev", PanelMessage{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "Post \"http://localhost/event\": overlay socket " + path +
                                        " is served by user id 65534, not by this user");
  int status = 0;
  // Collects the child's verdict: the error above shows that the notifier refused, and exit status
  // 0 that nothing reached the other side.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not switch user, 3: could not listen, 4: got the event";
}

}  // namespace
}  // namespace zelk::proxy
