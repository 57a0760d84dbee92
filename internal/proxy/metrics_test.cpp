#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxy/proxy_test_util.h"
#include "internal/proxy/server.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::SeenRequest;
using testing::Target;
using zelk::testing::WaitUntil;

// A page's end of the metrics channel.
class Page {
 public:
  Page(int port, const std::string& host = "", const std::string& origin = "") : ws_(ioc_) {
    asio::ip::tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    std::string hostHeader = host.empty() ? "localhost:" + std::to_string(port) : host;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(response_, hostHeader, "/__korvane_metrics", error_);
  }
  bool Connected() const { return !error_; }
  int RefusedWith() const { return response_.result_int(); }
  void Send(const json& envelope) { ws_.write(asio::buffer(envelope.dump())); }
  json Receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  void Close() { ws_.close(websocket::close_code::normal); }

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

// Only pages served by this proxy on a loopback name may connect.
TEST_F(MetricsTest, OriginAndHostChecks) {
  std::string self = "localhost:" + std::to_string(port_);
  struct Case {
    std::string host, origin;
    bool accepted;
  } cases[] = {
      {self, "", true},
      {self, "http://" + self, true},
      {"127.0.0.1:" + std::to_string(port_), "http://127.0.0.1:" + std::to_string(port_), true},
      {self, "http://evil.example", false},
      {"evil.example:" + std::to_string(port_), "http://evil.example:" + std::to_string(port_), false},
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

// Screenshots land in TMPDIR under the proxy's id; a name cannot leave the
// directory, and a link planted at the final name is replaced, not followed.
TEST_F(MetricsTest, Screenshots) {
  zelk::testing::TempDir dir;
  std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::filesystem::create_symlink(victim, dir.path() + "/app-shot.png");
  Page page(port_);
  ASSERT_TRUE(page.Connected());
  page.Send(envelope("screenshot", {{"name", "shot"}, {"data", "data:image/png;base64,iVBORw0KGgo="}}));
  page.Send(envelope("screenshot", {{"name", "../../escape"}, {"data", "data:image/png;base64,AAAA"}}));
  page.Send(envelope("screenshot", {{"name", "bad"}, {"data", "not a data url"}}));
  ASSERT_TRUE(WaitUntil([&] { return entriesOf("screenshot").size() == 2; }));
  ::unsetenv("TMPDIR");
  auto shots = entriesOf("screenshot");
  EXPECT_EQ(shots[0].Screenshot->FilePath, dir.path() + "/app-shot.png");
  EXPECT_EQ(shots[0].Screenshot->Selector, "body");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() + "/app-shot.png"));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(shots[1].Screenshot->FilePath, dir.path() + "/app-.._.._escape.png");
  EXPECT_TRUE(std::filesystem::exists(shots[1].Screenshot->FilePath));
  struct stat st{};
  ASSERT_EQ(::stat(shots[0].Screenshot->FilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace zelk::proxy
