#include "internal/proxy/voice_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/net/fake_services.h"
#include "internal/proxy/proxy_test_util.h"
#include "internal/proxy/server.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zelk::testing::WaitUntil;

// The key the fake accepts; it must never show up in what pages or logs see.
constexpr const char* kKey = "dg-dummy-key-5f3a9c";

// What a page received, and what was logged for it.
struct PageSide {
  std::mutex mu;
  std::vector<std::string> frames;
  std::vector<json> entries;  // {"message", "data", "url"}

  PageSink Sink() {
    return [this](std::string f) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
    };
  }
  VoiceRelays::LogFn Log() {
    return [this](const std::string& message, const json& data, const std::string& url) {
      std::lock_guard lock(mu);
      entries.push_back({{"message", message}, {"data", data}, {"url", url}});
    };
  }
  std::vector<json> Frames() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& f : frames) out.push_back(json::parse(f));
    return out;
  }
  std::vector<json> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
  // The index of the first frame of that type at or after from, or -1.
  int Find(const std::string& type, size_t from = 0) {
    auto fs = Frames();
    for (size_t i = from; i < fs.size(); ++i)
      if (fs[i].value("type", "") == type) return static_cast<int>(i);
    return -1;
  }
  bool Has(const std::string& type) { return Find(type) >= 0; }
};

std::string envelope(const std::string& type, json data = json::object()) {
  return json{{"type", type}, {"data", std::move(data)}, {"url", "http://localhost/p"}, {"session_id", "s"}}.dump();
}

class VoiceRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::ScratchDir();
    auto certs = net::testing::MakeCertificates(dir_->path());
    ASSERT_TRUE(certs) << certs.error().Message();
    auto fake = net::testing::FakeServices::Start(dir_->path(), "server", {std::string("FAKE_KEY=") + kKey},
                                                  "fake_speech.mjs");
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = fake->release();
    ::setenv(kDeepgramHostEnv, ("127.0.0.1:" + std::to_string(fake_->Port())).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
    fake_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (fake_ == nullptr) GTEST_FAIL() << "fake speech service not running";
    ::setenv(kDeepgramKeyEnv, kKey, 1);
    // Everything the relay logs goes to a file that is checked for the key.
    logPath_ = dir_->file("log-" + std::to_string(++logs_));
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    oldLogFd_ = SetLogFd(fd);
  }
  void TearDown() override {
    relays_.reset();  // joins the sessions' threads
    ::close(SetLogFd(oldLogFd_));
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(kKey), std::string::npos) << text.str();
    for (const auto& f : page_.frames) EXPECT_EQ(f.find(kKey), std::string::npos) << f;
    for (const auto& e : page_.entries) EXPECT_EQ(e.dump().find(kKey), std::string::npos) << e;
  }

  VoiceRelays& relays(VoiceTimings t = {}) {
    if (!relays_) relays_ = std::make_unique<VoiceRelays>("app", page_.Log(), t);
    return *relays_;
  }
  bool text(const std::string& conn, const std::string& frame) { return relays().HandleText(conn, frame, page_.Sink()); }

  // The fake's events, each a JSON object.
  static std::vector<json> events() {
    std::vector<json> out;
    for (const auto& line : fake_->Requests()) out.push_back(json::parse(line));
    return out;
  }
  // The fake's number for the connection whose query holds language=lang.
  static int connWithLanguage(const std::string& lang) {
    for (const auto& e : events())
      if (e["event"] == "connect" && e["query"].get<std::string>().find("language=" + lang + "&") != std::string::npos)
        return e["conn"];
    return -1;
  }
  static std::vector<json> eventsOf(int conn, const std::string& kind = "") {
    std::vector<json> out;
    for (const auto& e : events())
      if (e.value("conn", -1) == conn && (kind.empty() || e["event"] == kind)) out.push_back(e);
    return out;
  }

  static inline net::testing::ScratchDir* dir_ = nullptr;
  static inline net::testing::FakeServices* fake_ = nullptr;
  static inline int logs_ = 0;
  std::string logPath_;
  int oldLogFd_ = 2;
  PageSide page_;
  std::unique_ptr<VoiceRelays> relays_;
};

// The whole session with the defaults: the query and the key as
// subprotocols, ready once the service accepts, audio relayed frame by
// frame, the service's messages turned into the page's, and on voice_stop
// the final results of the buffered audio before voice_stopped, which is
// the last thing the page hears.
TEST_F(VoiceRelayTest, StreamsAndStops) {
  EXPECT_TRUE(text("conn-1", envelope("voice_start")));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  int conn = connWithLanguage("en");
  ASSERT_GT(conn, 0);
  auto connect = eventsOf(conn, "connect").at(0);
  EXPECT_EQ(connect["path"], "/v1/listen");
  EXPECT_EQ(connect["query"],
            "channels=1&encoding=linear16&interim_results=true&language=en&model=nova-3&punctuate=true&"
            "sample_rate=16000&smart_format=true");
  EXPECT_EQ(connect["protocols"], json::array({"token", kKey}));
  auto entries = page_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "[Voice] Transcription session started");
  EXPECT_EQ(entries[0]["data"], (json{{"language", "en"}, {"model", "nova-3"}}));
  EXPECT_EQ(entries[0]["url"], "http://localhost/p");

  relays().HandleAudio("conn-1", std::string(8192, '\1'));
  relays().HandleAudio("conn-1", std::string(8192, '\2'));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_utterance_end") && eventsOf(conn, "audio").size() == 2; }));
  for (const auto& a : eventsOf(conn, "audio")) EXPECT_EQ(a["bytes"], 8192);
  {
    std::lock_guard lock(page_.mu);
    // Field order of the transcript record; the empty transcript sent nothing.
    std::vector<std::string> transcripts;
    for (const auto& f : page_.frames)
      if (f.find("voice_transcript") != std::string::npos) transcripts.push_back(f);
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(transcripts[0],
              R"({"type":"voice_transcript","transcript":"hello","is_final":false,"confidence":0.98,"start":0.0,"duration":1.5})");
    EXPECT_EQ(transcripts[1],
              R"({"type":"voice_transcript","transcript":"hello world","is_final":true,"confidence":0.98,"start":0.0,"duration":1.5})");
  }
  EXPECT_TRUE(page_.Has("voice_speech_started"));

  size_t before = page_.Frames().size();
  EXPECT_TRUE(text("conn-1", envelope("voice_stop")));
  ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_stopped", before) >= 0; }));
  auto frames = page_.Frames();
  int last = page_.Find("voice_transcript", before);
  ASSERT_GE(last, 0) << "the final results after CloseStream were lost";
  EXPECT_EQ(frames[last]["transcript"], "last words");
  EXPECT_EQ(frames.back(), (json{{"message", "Transcription session ended"}, {"type", "voice_stopped"}}));
  EXPECT_FALSE(page_.Has("voice_error"));
  EXPECT_EQ(eventsOf(conn, "closestream").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(conn, "close").empty(); }));
  entries = page_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["message"], "[Voice] Transcription session stopped");
  // Audio after the stop goes nowhere, and nothing more reaches the page.
  relays().HandleAudio("conn-1", std::string(8192, '\3'));
  relays_.reset();
  EXPECT_EQ(eventsOf(conn, "audio").size(), 2u);
  EXPECT_EQ(page_.Frames().size(), frames.size());
}

// Without a session: audio is dropped, voice_stop sends and logs nothing,
// other frames are not the relay's. Language and model come from the page.
TEST_F(VoiceRelayTest, FramesWithoutSessionAndOptions) {
  relays().HandleAudio("conn-1", std::string(100, '\0'));
  EXPECT_TRUE(text("conn-1", envelope("voice_stop")));
  EXPECT_FALSE(text("conn-1", envelope("custom_log", {{"message", "voice_start"}})));
  EXPECT_FALSE(text("conn-1", "not json voice_start"));
  EXPECT_TRUE(page_.Frames().empty());
  EXPECT_TRUE(page_.Entries().empty());

  EXPECT_TRUE(text("conn-2", envelope("voice_start", {{"language", "de"}, {"model", "nova-2"}})));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  int conn = connWithLanguage("de");
  ASSERT_GT(conn, 0);
  EXPECT_THAT(eventsOf(conn, "connect").at(0)["query"].get<std::string>(), ::testing::HasSubstr("&model=nova-2&"));
  EXPECT_EQ(page_.Entries().at(0)["data"], (json{{"language", "de"}, {"model", "nova-2"}}));
}

// Every way a session fails reaches the page as voice_error, with the key
// nowhere in it (the fixture checks frames, entries and the log).
TEST_F(VoiceRelayTest, Failures) {
  struct Case {
    std::string name;
    std::string key;  // DEEPGRAM_API_KEY, empty for unset
    std::string model;
    bool sendAudio;
    json want;  // the voice_error's fields; "error" may be a prefix ending in ": "
  };
  std::vector<Case> cases = {
      {"no key", "", "", false, {{"error", "DEEPGRAM_API_KEY environment variable not set"}}},
      {"key refused", "wrong-key", "", false, {{"error", "failed to connect to Deepgram: "}}},
      {"handshake never completes", kKey, "fake-slow", false, {{"error", "failed to connect to Deepgram: "}}},
      {"service error", kKey, "fake-error", true,
       {{"error", "Deepgram error"},
        {"details", R"({"type":"Error","description":"bad audio for key [redacted]","message":"x"})"}}},
      {"service drops the connection", kKey, "fake-drop", true, {{"error", "Deepgram connection closed"}}},
  };
  VoiceTimings t;
  t.Handshake = 1s;
  relays(t);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string connID = "conn-f" + std::to_string(++n);
    if (c.key.empty()) ::unsetenv(kDeepgramKeyEnv);
    else ::setenv(kDeepgramKeyEnv, c.key.c_str(), 1);
    size_t from = page_.Frames().size();
    size_t logged = page_.Entries().size();
    text(connID, envelope("voice_start", {{"model", c.model}, {"language", "f" + std::to_string(n)}}));
    if (c.sendAudio) {
      ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_ready", from) >= 0; }));
      relays().HandleAudio(connID, std::string(8192, '\0'));
    }
    ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_error", from) >= 0; }, 20s));
    json err = page_.Frames()[page_.Find("voice_error", from)];
    std::string want = c.want["error"];
    if (want.ends_with(": ")) {
      EXPECT_THAT(err["error"].get<std::string>(), ::testing::StartsWith(want)) << err;
    } else {
      EXPECT_EQ(err["error"], want);
    }
    if (c.want.contains("details")) {
      EXPECT_EQ(err["details"], c.want["details"]);
    }
    if (!c.sendAudio) {
      EXPECT_EQ(page_.Entries().size(), logged) << "a session that never opened was logged";
    }
  }
}

// A second voice_start on one connection closes the first session (its
// service connection gets CloseStream and ends); only the new one talks to
// the page from then on.
TEST_F(VoiceRelayTest, SecondStartClosesTheFirst) {
  VoiceTimings t;
  t.MinStartInterval = 0ms;
  relays(t);
  text("conn-1", envelope("voice_start", {{"language", "r1"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  int first = connWithLanguage("r1");
  size_t from = page_.Frames().size();
  text("conn-1", envelope("voice_start", {{"language", "r2"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_ready", from) >= 0; }));
  int second = connWithLanguage("r2");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(first, "close").empty(); }));
  EXPECT_EQ(eventsOf(first, "closestream").size(), 1u);
  relays().HandleAudio("conn-1", std::string(8192, '\0'));
  ASSERT_TRUE(WaitUntil([&] { return eventsOf(second, "audio").size() == 1; }));
  EXPECT_TRUE(eventsOf(first, "audio").empty());
  // The first session's final results went nowhere: the page asked for the
  // second one.
  for (const auto& f : page_.Frames()) EXPECT_NE(f.value("transcript", ""), "last words");
  EXPECT_FALSE(page_.Has("voice_stopped"));
  EXPECT_FALSE(page_.Has("voice_error"));

  // A session still draining after voice_stop (this service never closes)
  // does not tell the page voice_stopped once the page has started anew.
  from = page_.Frames().size();
  text("conn-2", envelope("voice_start", {{"model", "fake-mute"}, {"language", "r3"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_ready", from) >= 0; }));
  int muted = connWithLanguage("r3");
  text("conn-2", envelope("voice_stop"));
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(muted, "closestream").empty(); }));
  from = page_.Frames().size();
  text("conn-2", envelope("voice_start", {{"language", "r4"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Find("voice_ready", from) >= 0; }));
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(muted, "close").empty(); }));
  relays_.reset();
  EXPECT_LT(page_.Find("voice_stopped", from), 0);
}

// A page looping start and stop dials the service once: a start sooner
// than the interval after the last accepted one is refused with a
// voice_error that says why, logged once per burst, and still ends the
// live session (one per page connection). Other connections are not held
// up, and once the interval has passed a start is accepted again.
TEST_F(VoiceRelayTest, StartsAreLimited) {
  VoiceTimings t;
  t.MinStartInterval = 1h;
  relays(t);
  text("conn-1", envelope("voice_start", {{"language", "loop"}, {"voice_id", "v0"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  for (int i = 1; i <= 20; ++i) {
    text("conn-1", envelope("voice_stop", {{"voice_id", "v" + std::to_string(i - 1)}}));
    text("conn-1", envelope("voice_start", {{"language", "loop"}, {"voice_id", "v" + std::to_string(i)}}));
  }
  std::vector<json> refusals;
  for (const auto& f : page_.Frames())
    if (f["type"] == "voice_error") refusals.push_back(f);
  ASSERT_EQ(refusals.size(), 20u);
  EXPECT_EQ(refusals[0], (json{{"error", "voice_start refused: wait 1h0m0s between two voice sessions"},
                               {"type", "voice_error"},
                               {"voice_id", "v1"}}));
  EXPECT_EQ(refusals.back()["voice_id"], "v20");
  int dials = 0;
  for (const auto& e : events())
    if (e["event"] == "connect" && e["query"].get<std::string>().find("language=loop&") != std::string::npos) ++dials;
  EXPECT_EQ(dials, 1);

  // Another connection has its own count; there too a refused start ends
  // the session the page had.
  text("conn-2", envelope("voice_start", {{"language", "other"}}));
  ASSERT_TRUE(WaitUntil([&] { return connWithLanguage("other") > 0; }));
  int other = connWithLanguage("other");
  text("conn-2", envelope("voice_start", {{"language", "other2"}}));
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(other, "close").empty(); }));
  EXPECT_LT(connWithLanguage("other2"), 0);
  std::ifstream in(logPath_);
  std::stringstream log;
  log << in.rdbuf();
  std::string logged = log.str();
  size_t lines = 0;
  for (size_t at = logged.find("refused"); at != std::string::npos; at = logged.find("refused", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << logged;  // once for each connection

  // Once the interval has passed, a start is accepted.
  VoiceTimings brief;
  brief.MinStartInterval = 50ms;
  PageSide side;
  VoiceRelays spaced("app", side.Log(), brief);
  spaced.HandleText("conn-1", envelope("voice_start", {{"language", "s1"}}), side.Sink());
  std::this_thread::sleep_for(brief.MinStartInterval);
  spaced.HandleText("conn-1", envelope("voice_start", {{"language", "s2"}}), side.Sink());
  EXPECT_FALSE(side.Has("voice_error"));
  EXPECT_TRUE(WaitUntil([&] { return connWithLanguage("s2") > 0; }));
}

// Every message of a session carries the voice_id of its start; a stop for
// another id leaves the session running, and an id that is not a short
// text is refused.
TEST_F(VoiceRelayTest, VoiceIDs) {
  text("conn-1", envelope("voice_start", {{"language", "i1"}, {"voice_id", "cap-2"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  int conn = connWithLanguage("i1");
  relays().HandleAudio("conn-1", std::string(8192, '\1'));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_utterance_end"); }));
  text("conn-1", envelope("voice_stop", {{"voice_id", "cap-1"}}));
  relays().HandleAudio("conn-1", std::string(8192, '\2'));
  ASSERT_TRUE(WaitUntil([&] { return eventsOf(conn, "audio").size() == 2; }));
  EXPECT_TRUE(eventsOf(conn, "closestream").empty());
  text("conn-1", envelope("voice_stop", {{"voice_id", "cap-2"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_stopped"); }));
  auto frames = page_.Frames();
  EXPECT_EQ(frames.back(),
            (json{{"message", "Transcription session ended"}, {"type", "voice_stopped"}, {"voice_id", "cap-2"}}));
  for (const auto& f : frames) EXPECT_EQ(f.value("voice_id", ""), "cap-2") << f;
  {
    std::lock_guard lock(page_.mu);
    EXPECT_THAT(page_.frames, ::testing::Contains(
                                  R"({"type":"voice_transcript","transcript":"last words","is_final":true,"confidence":0.98,"start":1.5,"duration":1.5,"voice_id":"cap-2"})"));
  }

  size_t from = page_.Frames().size();
  ::unsetenv(kDeepgramKeyEnv);
  text("conn-2", envelope("voice_start", {{"voice_id", "cap-9"}}));
  text("conn-3", envelope("voice_start", {{"voice_id", std::string(kMaxVoiceIDBytes + 1, 'x')}}));
  text("conn-4", envelope("voice_start", {{"voice_id", 7}}));
  frames = page_.Frames();
  ASSERT_EQ(frames.size(), from + 3);
  EXPECT_EQ(frames[from],
            (json{{"error", "DEEPGRAM_API_KEY environment variable not set"}, {"type", "voice_error"}, {"voice_id", "cap-9"}}));
  for (size_t i = from + 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i], (json{{"error", "voice_start refused: voice_id must be a text of at most 64 bytes"},
                               {"type", "voice_error"}}));
}

// An idle session keeps the service connection alive at the set cadence
// and stops once the session is closed; closing when the page goes away
// sends CloseStream and nothing to the page.
TEST_F(VoiceRelayTest, KeepAliveAndPageGone) {
  VoiceTimings t;
  t.KeepAlive = 200ms;
  relays(t);
  text("conn-1", envelope("voice_start", {{"language", "k1"}}));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  int conn = connWithLanguage("k1");
  ASSERT_TRUE(WaitUntil([&] { return eventsOf(conn, "keepalive").size() >= 3; }));
  size_t frames = page_.Frames().size();
  relays().ConnectionEnded("conn-1");
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(conn, "close").empty(); }));
  EXPECT_EQ(eventsOf(conn, "closestream").size(), 1u);
  size_t keepalives = eventsOf(conn, "keepalive").size();
  relays_.reset();
  EXPECT_EQ(eventsOf(conn, "keepalive").size(), keepalives);
  EXPECT_EQ(page_.Frames().size(), frames);
}

// A service that never finishes the handshake holds up nothing: voice_stop
// ends the dial at once and the page hears voice_stopped, not an error;
// audio sent while dialing waits for the connection.
TEST_F(VoiceRelayTest, StopWhileDialing) {
  VoiceTimings t;
  t.Handshake = 60s;
  relays(t);
  text("conn-1", envelope("voice_start", {{"model", "fake-slow"}}));
  relays().HandleAudio("conn-1", std::string(8192, '\0'));
  text("conn-1", envelope("voice_stop"));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_stopped"); }));
  EXPECT_FALSE(page_.Has("voice_error"));
  EXPECT_FALSE(page_.Has("voice_ready"));
  ASSERT_EQ(page_.Entries().size(), 1u);
  EXPECT_EQ(page_.Entries()[0]["message"], "[Voice] Transcription session stopped");
}

// Through a proxy: the page's metrics channel carries voice_start, the
// audio frames and voice_stop; a service that hangs in its handshake holds
// up none of the page's other messages; the page going away closes its
// session.
TEST_F(VoiceRelayTest, ThroughTheMetricsChannel) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  testing::Target target([](const testing::SeenRequest&) { return testing::Target::Response(200, "text/plain", "ok"); });
  auto server = NewProxyServer({.ID = "app", .TargetURL = target.URL()});
  ASSERT_TRUE(server);
  auto proxy = std::move(*server);
  ASSERT_TRUE(proxy->Start(Context::Background()));
  auto addr = proxy->ListenAddr();
  int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);

  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  timeval tv{15, 0};  // a read that should fail fails instead of hanging
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("localhost:" + std::to_string(port), "/__korvane_metrics");
  auto receive = [&] {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(boost::beast::buffers_to_string(buffer.data()));
  };
  auto customs = [&](const std::string& message) {
    std::vector<CustomLog> out;
    for (const auto& e : proxy->Logger()->Query(LogFilter{.Types = {"custom"}}))
      if (e.Custom->Message == message) out.push_back(*e.Custom);
    return out;
  };

  // The hung handshake first: the custom_log behind it is still handled.
  ws.text(true);
  ws.write(asio::buffer(envelope("voice_start", {{"model", "fake-slow"}})));
  ws.write(asio::buffer(envelope("custom_log", {{"level", "info"}, {"message", "after"}})));
  ASSERT_TRUE(WaitUntil([&] { return customs("after").size() == 1; }));
  ws.write(asio::buffer(envelope("voice_stop")));
  EXPECT_EQ(receive()["type"], "voice_stopped");

  // A page connection may start again only once the interval has passed.
  std::this_thread::sleep_for(VoiceTimings{}.MinStartInterval);
  ws.write(asio::buffer(envelope("voice_start", {{"language", "p1"}})));
  EXPECT_EQ(receive(), (json{{"message", "Deepgram connected"}, {"type", "voice_ready"}}));
  int conn = connWithLanguage("p1");
  ASSERT_GT(conn, 0);
  auto started = customs("[Voice] Transcription session started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THAT(started[0].ID, ::testing::StartsWith("metric-"));
  EXPECT_EQ(started[0].Data, (json{{"language", "p1"}, {"model", "nova-3"}}));
  EXPECT_EQ(started[0].URL, "http://localhost/p");

  ws.binary(true);
  ws.write(asio::buffer(std::string(8192, '\5')));
  std::vector<std::string> types;
  while (types.empty() || types.back() != "voice_utterance_end") types.push_back(receive()["type"]);
  EXPECT_THAT(types, ::testing::ElementsAre("voice_speech_started", "voice_transcript", "voice_transcript",
                                            "voice_utterance_end"));
  EXPECT_EQ(eventsOf(conn, "audio").size(), 1u);

  // An audio frame counts against the channel's frame limit like any
  // other: one announced at 1 GiB ends the page's connection, and with it
  // the session.
  unsigned char header[14] = {0x82, 0x80 | 127};
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>((uint64_t{1} << 30) >> (56 - 8 * i));
  asio::write(ws.next_layer(), asio::buffer(header));
  boost::beast::flat_buffer rest;
  boost::system::error_code ec;
  ws.read(rest, ec);
  EXPECT_TRUE(ec);
  ASSERT_TRUE(WaitUntil([&] { return !eventsOf(conn, "close").empty(); }));
  EXPECT_EQ(eventsOf(conn, "closestream").size(), 1u);
  EXPECT_TRUE(proxy->Stop(Context::Background()));
}

// The host setting: host with optional port, "wss://" allowed in front;
// anything else falls back to the default.
TEST(DeepgramHost, Setting) {
  const char* saved = std::getenv(kDeepgramHostEnv);
  std::string keep = saved ? saved : "";
  struct Case {
    const char* value;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", "api.deepgram.com"},
                                         {"stt.example:8443", "stt.example:8443"},
                                         {"wss://127.0.0.1:9/", "127.0.0.1:9"},
                                         {"[::1]:9", "[::1]:9"},
                                         {"https://x.example", "api.deepgram.com"},
                                         {"x.example/v1", "api.deepgram.com"},
                                         {"evil.example?a=", "api.deepgram.com"},
                                         {"a b", "api.deepgram.com"},
                                         {":443", "api.deepgram.com"}}) {
    SCOPED_TRACE(c.value);
    ::setenv(kDeepgramHostEnv, c.value, 1);
    int old = SetLogFd(-1);
    EXPECT_EQ(DeepgramHost(), c.want);
    SetLogFd(old);
  }
  if (saved) ::setenv(kDeepgramHostEnv, keep.c_str(), 1);
  else ::unsetenv(kDeepgramHostEnv);
}

// Values from the page are URL-encoded in the query.
TEST(DeepgramQuery, Encodes) {
  DeepgramConfig c;
  c.Language = "en&model=x";
  c.InterimResults = false;
  EXPECT_EQ(DeepgramQuery(c),
            "channels=1&encoding=linear16&interim_results=false&language=en%26model%3Dx&model=nova-3&punctuate=true&"
            "sample_rate=16000&smart_format=true");
}

// A service message nested far deeper than any of the service's is dropped
// as it is read; the session goes on with the next one.
TEST_F(VoiceRelayTest, DeeplyNestedServiceMessageIsDropped) {
  EXPECT_TRUE(text("conn-1", envelope("voice_start", {{"model", "fake-deep"}})));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_ready"); }));
  relays().HandleAudio("conn-1", std::string(8192, '\0'));
  ASSERT_TRUE(WaitUntil([&] { return page_.Has("voice_transcript"); }));
  std::vector<std::string> transcripts;
  for (const auto& f : page_.Frames())
    if (f.value("type", "") == "voice_transcript") transcripts.push_back(f["transcript"]);
  EXPECT_EQ(transcripts, std::vector<std::string>{"after deep"});
}

}  // namespace
}  // namespace zelk::proxy
