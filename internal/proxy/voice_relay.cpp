/*
 * Relays a page's microphone audio to Deepgram's live transcription over a WebSocket and sends the
 * results back as voice messages. The registry parses voice_start and voice_stop, keeps at most
 * one current session per connection and hands it the audio. Each session has a reader thread that
 * dials, reads and talks to the page, and a writer thread that empties the audio queue; they meet
 * through one mutex and condition variable. A replaced or stopped session moves to a retired list
 * until its threads are done, because destroying it joins them. Where both locks are needed, the
 * registry's is taken before the session's.
 */
#include "internal/proxy/voice_relay.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/json_reader.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/net/client.h"

namespace zelk::proxy {

using json = nlohmann::json;

namespace {

// Audio held while the service is being dialed or is slow to take it: about
// half a minute of 16 kHz PCM16. Beyond that, frames are dropped.
constexpr size_t kMaxQueuedAudioBytes = 1u << 20;
// The service's messages are small; anything larger is not one of them.
constexpr size_t kMaxServiceMessageBytes = 1u << 20;

// Letters are compared as ASCII ranges, independent of locale. Brackets, colon and percent admit
// IPv6 literals and ports; slash, question mark and at sign are absent, so a host setting cannot
// bring its own path, query or user part.
bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:[]%").find(c) != std::string_view::npos;
}

// Keeps the characters a URL never needs to escape and turns other bytes into %XX, so a space
// becomes %20 and an ampersand %26, which cannot start another parameter. The loop variable is
// unsigned so that bytes above 0x7F format as two hex digits and not as negative numbers.
std::string urlEncode(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string DeepgramHost() {
  const char* raw = std::getenv(kDeepgramHostEnv);
  if (raw == nullptr || *raw == '\0') return std::string(kDefaultDeepgramHost);
  std::string_view v(raw);
  std::string_view host = v.starts_with("wss://") ? v.substr(6) : v;
  while (host.ends_with('/')) host.remove_suffix(1);
  bool ok = !host.empty() && host.front() != ':';
  for (char c : host) ok = ok && isHostChar(c);
  if (!ok) {
    Logf("{} {} is not a host with an optional port; using {}", kDeepgramHostEnv, Quote(v), kDefaultDeepgramHost);
    return std::string(kDefaultDeepgramHost);
  }
  return std::string(host);
}

// Text values are escaped because language and model can come from the page; numbers and booleans
// need no escaping.
std::string DeepgramQuery(const DeepgramConfig& c) {
  return fmt::format(
      "channels={}&encoding={}&interim_results={}&language={}&model={}&punctuate={}&sample_rate={}&smart_format={}",
      c.Channels, urlEncode(c.Encoding), boolText(c.InterimResults), urlEncode(c.Language), urlEncode(c.Model),
      boolText(c.Punctuate), c.SampleRate, boolText(c.SmartFormat));
}

// ---- Session

struct VoiceSession::State {
  // The members from here to cancelDial are set before the threads start and not reassigned
  // afterwards, so both threads read them without the mutex. The id is that of the page's
  // connection, while voiceID names one capture and may be empty.
  std::string id;
  std::string voiceID;
  PageSink page;
  std::string url;
  std::string key;
  VoiceTimings timings;
  // Runs on the reader thread after a successful handshake, unless the session was closed by then.
  std::function<void()> onOpen;
  Context dialCtx;
  Context::CancelFunc cancelDial;

  // The reader thread sets ws before `connected`; afterwards only the
  // writer writes to it, the reader reads, and the reader closes it once
  // the writer has ended.
  net::WebSocket ws;

  mutable std::mutex mu;  // guards what follows
  // Both threads wait on this for different conditions, so changes are announced with notify_all;
  // waking just one could wake the wrong one.
  std::condition_variable cv;
  bool connected = false;
  bool closed = false;  // no more audio; set by Close or by the service ending
  bool drain = false;   // closed by voice_stop: final results still go to the page
  bool quiet = false;   // closed otherwise: nothing more goes to the page
  // The connection failed or ended, so the writer has no reason to wait or to send its closing
  // message.
  bool readerDone = false;
  // The reader waits for this before it closes the socket, which the writer may still be using.
  bool writerDone = false;
  // The reader's last change of state. A session with this set can be destroyed without a
  // noticeable wait for its threads.
  bool finished = false;
  std::deque<std::string> audio;
  // Total size of the frames in the queue, changed together with it. A frame taken out for sending
  // no longer counts.
  size_t audioBytes = 0;
  bool dropping = false;  // audio is being dropped (logged once per episode)

  std::thread reader;
  std::thread writer;

  // The key never leaves the daemon, whatever a peer echoes.
  std::string scrub(std::string text) const {
    // An empty key would be found at every position and the loop would not end.
    if (key.empty()) return text;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), "[redacted]");
      // Steps over the ten characters of the replacement, so its own text is not searched again.
      at += 10;
    }
    return text;
  }

  // A message for the page, carrying the capture's id when it has one.
  template <class J>
  std::string frame(J m) const {
    // Works on a copy and accepts either JSON type: the ordered one keeps keys as inserted, the
    // plain one sorts them by name.
    if (!voiceID.empty()) m["voice_id"] = voiceID;
    return DumpJSON(m);
  }

  // An open or draining session passes messages on. Once the service has ended, only callers that
  // pass evenWhenClosed get through, which lets the closing error reach the page. Quiet blocks
  // even those.
  void toPage(const std::string& message, bool evenWhenClosed = false) {
    {
      // The lock covers only the check; the page is called without it, so a slow page does not
      // hold up SendAudio or Close.
      std::lock_guard lock(mu);
      if (quiet || (closed && !drain && !evenWhenClosed)) return;
    }
    page(scrub(message));
  }

  void handleServiceMessage(const std::string& text);
  void readLoop();
  void writeLoop();
};

// Runs on the reader thread. Text that is not a JSON object and types not handled here are ignored
// without ending the session.
void VoiceSession::State::handleServiceMessage(const std::string& text) {
  json m = ParseJSONLenient(text);
  if (!m.is_object()) return;
  // A missing field or one of another type yields an empty text, and zero in the numeric helper,
  // where a direct conversion would throw.
  auto str = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::string type = str(m, "type");
  if (type == "Results") {
    auto ch = m.find("channel");
    if (ch == m.end() || !ch->is_object()) return;
    auto alts = ch->find("alternatives");
    if (alts == ch->end() || !alts->is_array() || alts->empty() || !(*alts)[0].is_object()) return;
    const json& first = (*alts)[0];
    std::string transcript = str(first, "transcript");
    // A result without words is not worth a message to the page.
    if (transcript.empty()) return;
    auto fin = m.find("is_final");
    nlohmann::ordered_json out;
    out["type"] = "voice_transcript";
    out["transcript"] = transcript;
    // Only a real boolean true counts as final; a missing flag or a text leaves the result
    // interim.
    out["is_final"] = fin != m.end() && fin->is_boolean() && fin->get<bool>();
    out["confidence"] = num(first, "confidence");
    out["start"] = num(m, "start");
    out["duration"] = num(m, "duration");
    toPage(frame(out));
  } else if (type == "SpeechStarted") {
    toPage(frame(json{{"type", "voice_speech_started"}}));
  } else if (type == "UtteranceEnd") {
    toPage(frame(json{{"type", "voice_utterance_end"}}));
  } else if (type == "Error") {
    // The service's message is passed on whole as details. The key is removed from it in toPage.
    toPage(frame(json{{"details", text}, {"error", "Deepgram error"}, {"type", "voice_error"}}));
  }
  // Metadata comes when the stream ends: the page heard voice_ready when
  // the handshake succeeded.
}

// Goes through dialing, announcing, reading and closing in that order. Both the failed and the
// successful dial end in the same tail, which waits for the writer before it touches the socket.
void VoiceSession::State::readLoop() {
  net::WebSocket::Options o;
  // The key travels in the subprotocol list of the handshake, so the URL does not contain it.
  o.Subprotocols = {"token", key};
  o.Deadlines.Connect = timings.Handshake;
  o.Deadlines.Handshake = timings.Handshake;
  o.Deadlines.Read = timings.Idle;
  o.MaxMessageBytes = kMaxServiceMessageBytes;
  // Derived from dialCtx, so the attempt ends at the handshake limit or when the session is
  // closed, whichever comes first.
  auto [ctx, cancelDeadline] = Context::WithTimeout(dialCtx, timings.Handshake);
  auto dialed = net::WebSocket::Dial(ctx, url, o);
  cancelDeadline();
  bool dialFailed = !dialed;
  {
    std::lock_guard lock(mu);
    if (dialed) {
      // The socket is in place before connected is set, both under the mutex, so a writer that
      // sees the flag also sees the complete socket.
      ws = std::move(*dialed);
      connected = true;
    }
    cv.notify_all();
  }
  if (dialFailed) {
    bool wasClosed;
    {
      std::lock_guard lock(mu);
      // The earlier value tells who ended the session. If it was already closed, the failed dial
      // is no news to the page and no error is sent.
      wasClosed = closed;
      closed = true;
    }
    if (!wasClosed) {
      std::string err = scrub(Wrap("failed to connect to Deepgram: %w", dialed.error()).Message());
      Logf("[Voice] {}: {}", id, err);
      // closed was set just above, so without the second argument this error would be held back.
      toPage(frame(json{{"error", err}, {"type", "voice_error"}}), true);
    }
  } else {
    bool wasClosed;
    {
      std::lock_guard lock(mu);
      wasClosed = closed;
    }
    // A session closed while the handshake was finishing is not announced, but it still goes on to
    // the read loop so that both threads wind down the usual way.
    if (!wasClosed) {
      // Logged first: a page that hears ready finds the session's entry.
      if (onOpen) onOpen();
      toPage(frame(json{{"message", "Deepgram connected"}, {"type", "voice_ready"}}));
    }
    for (;;) {
      auto m = ws.Read();
      // Any failed read ends the loop, whether the service closed, the idle limit passed or the
      // writer cancelled the socket.
      if (!m) break;
      if (!m->Binary) handleServiceMessage(m->Data);
    }
    {
      std::lock_guard lock(mu);
      // If nobody had closed the session, the service ended it and the page gets an error. From
      // here on SendAudio refuses audio.
      wasClosed = closed;
      closed = true;
      readerDone = true;
      cv.notify_all();
    }
    if (!wasClosed) toPage(frame(json{{"error", "Deepgram connection closed"}, {"type", "voice_error"}}), true);
  }
  bool stopped;
  {
    std::unique_lock lock(mu);
    readerDone = true;
    cv.notify_all();
    // Closing the socket has to wait until the writer has made its last call on it.
    cv.wait(lock, [&] { return writerDone; });
    // Set only for a voice_stop that was not silenced later, for instance by a new start on the
    // same connection.
    stopped = drain && !quiet;
  }
  // Sent after the read loop has ended and from the same thread, so it follows the final
  // transcripts.
  if (stopped) page(frame(json{{"message", "Transcription session ended"}, {"type", "voice_stopped"}}));
  ws.Close();
  std::lock_guard lock(mu);
  finished = true;
}

// Holds the mutex except during socket calls, so the page can go on queueing audio while the
// network is slow.
void VoiceSession::State::writeLoop() {
  std::unique_lock lock(mu);
  // Audio may already be queued, but nothing can be sent until the dial has succeeded or failed.
  cv.wait(lock, [&] { return connected || readerDone; });
  if (!connected) {
    writerDone = true;
    cv.notify_all();
    return;
  }
  auto next = std::chrono::steady_clock::now() + timings.KeepAlive;
  bool failed = false;
  while (!failed) {
    // Wakes for audio, for closing or when the next keep-alive is due.
    cv.wait_until(lock, next, [&] { return !audio.empty() || closed; });
    // Tested before closed, so a draining session sends what is queued before it leaves the loop.
    // A quiet close empties the queue first and therefore stops at once.
    if (!audio.empty()) {
      // Taken out and subtracted while the lock is held; only the local copy is used during the
      // write.
      std::string frame = std::move(audio.front());
      audio.pop_front();
      audioBytes -= frame.size();
      lock.unlock();
      failed = !ws.WriteBinary(frame);
      lock.lock();
      continue;
    }
    if (closed) break;
    if (std::chrono::steady_clock::now() >= next) {
      lock.unlock();
      failed = !ws.WriteText(R"({"type":"KeepAlive"})");
      lock.lock();
      // Counted from the planned time and not from now, so the rhythm does not drift with the
      // length of the writes.
      next += timings.KeepAlive;
    }
  }
  // Skipped when a write failed or the service has already gone, since nobody would answer it.
  if (!failed && !readerDone) {
    lock.unlock();
    failed = !ws.WriteText(R"({"type":"CloseStream"})");
    lock.lock();
    // The service sends the results of the audio it still holds, then
    // closes; a service that does not is cut off.
    if (!failed && drain && !quiet) cv.wait_for(lock, timings.Drain, [&] { return readerDone || quiet; });
  }
  if (!readerDone) {
    lock.unlock();
    // The reader may be blocked in a read, and this ends it. The socket is still closed by the
    // reader, once writerDone is set below.
    ws.Cancel();
    lock.lock();
  }
  writerDone = true;
  cv.notify_all();
}

VoiceSession::VoiceSession(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Returns once both threads run, before the service is connected. Audio can be queued at once, and
// a failed dial is reported to the page later, not by this result.
Result<std::unique_ptr<VoiceSession>> VoiceSession::New(std::string id, std::string voiceID, PageSink page,
                                                        const DeepgramConfig& config, const VoiceTimings& timings,
                                                        std::function<void()> onOpen) {
  const char* key = std::getenv(kDeepgramKeyEnv);
  if (key == nullptr || *key == '\0') return Fail("DEEPGRAM_API_KEY environment variable not set");
  auto s = std::make_unique<State>();
  s->id = std::move(id);
  s->voiceID = std::move(voiceID);
  s->page = std::move(page);
  s->key = key;
  s->url = "wss://" + DeepgramHost() + "/v1/listen?" + DeepgramQuery(config);
  s->timings = timings;
  s->onOpen = std::move(onOpen);
  std::tie(s->dialCtx, s->cancelDial) = Context::WithCancel(Context::Background());
  // The threads keep this plain pointer. It stays valid when the owning pointer is moved into the
  // session, and the destructor joins the threads before the state is freed.
  State* raw = s.get();
  try {
    s->reader = std::thread([raw] { raw->readLoop(); });
  } catch (const std::exception& e) {
    return Fail("starting the voice relay: {}", e.what());
  }
  try {
    s->writer = std::thread([raw] { raw->writeLoop(); });
  } catch (const std::exception& e) {
    // The reader must not wait for a writer that never ran.
    {
      std::lock_guard lock(raw->mu);
      raw->closed = raw->quiet = true;
      raw->writerDone = true;
    }
    // Cuts the dial short so that the join is brief. The join is required: destroying a thread
    // object that is still joinable terminates the program.
    raw->cancelDial();
    raw->reader.join();
    return Fail("starting the voice relay: {}", e.what());
  }
  return std::unique_ptr<VoiceSession>(new VoiceSession(std::move(s)));
}

// Blocks until both threads have ended. Silence comes first, since otherwise a draining session
// could hold the caller for the whole drain limit.
VoiceSession::~VoiceSession() {
  Silence();
  if (s_->writer.joinable()) s_->writer.join();
  if (s_->reader.joinable()) s_->reader.join();
}

// Fails only when the session is closed. A frame dropped because the queue is full still counts as
// success, so callers cannot tell it from a queued one.
Result<> VoiceSession::SendAudio(std::string bytes) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail("session closed");
  // The limit is 1048576 bytes. With 1048000 queued, a frame of 576 bytes just fits and one of 640
  // is dropped; the older audio stays.
  if (s_->audioBytes + bytes.size() > kMaxQueuedAudioBytes) {
    if (!s_->dropping) Logf("[Voice] {}: the service is not taking audio; dropping frames", s_->id);
    s_->dropping = true;
    return {};
  }
  // An accepted frame ends the episode, so the next drop is logged again.
  s_->dropping = false;
  s_->audioBytes += bytes.size();
  s_->audio.push_back(std::move(bytes));
  s_->cv.notify_all();
  return {};
}

// The first call decides the mode, and only that call returns true. False means the session was
// already closed, possibly by the service itself.
bool VoiceSession::Close(CloseMode mode) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    if (mode == CloseMode::Drain) {
      s_->drain = true;
    } else {
      s_->quiet = true;
      s_->audio.clear();
      s_->audioBytes = 0;
    }
    s_->cv.notify_all();
  }
  // Ends a dial that is still under way, which would otherwise run to its handshake limit.
  s_->cancelDial();
  return true;
}

// Sets quiet directly because Close returns early on a session that is already draining. This also
// ends the writer's wait for final results.
void VoiceSession::Silence() {
  {
    std::lock_guard lock(s_->mu);
    s_->quiet = true;
    s_->audio.clear();
    s_->audioBytes = 0;
    s_->cv.notify_all();
  }
  Close(CloseMode::Quiet);
}

// Needs no lock, since the id does not change after construction.
const std::string& VoiceSession::ID() const { return s_->id; }

const std::string& VoiceSession::VoiceID() const { return s_->voiceID; }

bool VoiceSession::Finished() const {
  std::lock_guard lock(s_->mu);
  return s_->finished;
}

// ---- Registry

VoiceRelays::VoiceRelays(std::string proxyID, LogFn log, VoiceTimings timings)
    : proxyID_(std::move(proxyID)), log_(std::move(log)), timings_(timings) {}

// The lists are moved out so that the joins happen without the registry's lock. All sessions are
// silenced before the first one is joined, so they wind down side by side and not one after
// another.
VoiceRelays::~VoiceRelays() {
  std::map<std::string, std::unique_ptr<VoiceSession>> sessions;
  std::vector<std::unique_ptr<VoiceSession>> retired;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    retired.swap(retired_);
  }
  for (auto& [id, s] : sessions) s->Silence();
  for (auto& s : retired) s->Silence();
  // The destructors join the threads.
}

// Call with mu_ held. Erasing joins threads, which is brief here because just finished sessions
// are chosen.
void VoiceRelays::reapLocked() {
  std::erase_if(retired_, [](const std::unique_ptr<VoiceSession>& s) { return s->Finished(); });
}

// Call with mu_ held. The sessions stay in the list until they have finished and a later call
// reaps them.
void VoiceRelays::silenceLocked(const std::string& connID) {
  for (auto& s : retired_)
    if (s->ID() == connID) s->Silence();
}

// Call with mu_ held. Close does not wait for the threads, and keeping the session in retired_
// puts off the join that destroying it would need. The caller still has to erase the emptied map
// entry.
bool VoiceRelays::retireLocked(std::unique_ptr<VoiceSession> session, VoiceSession::CloseMode mode) {
  bool closed = session->Close(mode);
  retired_.push_back(std::move(session));
  return closed;
}

// True means the message was a voice command and has been dealt with, even if it was refused or
// malformed; false leaves it to other handlers.
bool VoiceRelays::HandleText(const std::string& connID, const std::string& text, const PageSink& page) {
  // A cheap test that spares other messages the JSON parse. A match proves nothing yet, so the
  // type is checked below.
  if (text.find("voice_") == std::string::npos) return false;
  json env = ParseJSONLenient(text);
  if (!env.is_object()) return false;
  auto typeIt = env.find("type");
  if (typeIt == env.end() || !typeIt->is_string()) return false;
  std::string type = typeIt->get<std::string>();
  if (type != "voice_start" && type != "voice_stop") return false;
  // The envelope's reading rules: data an object, url and session_id texts,
  // each when present and not null.
  auto keyIs = [&](const char* key, auto check) {
    auto it = env.find(key);
    return it == env.end() || it->is_null() || check(*it);
  };
  if (!keyIs("data", [](const json& v) { return v.is_object(); }) ||
      !keyIs("url", [](const json& v) { return v.is_string(); }) ||
      !keyIs("session_id", [](const json& v) { return v.is_string(); })) {
    return true;  // not an envelope: nothing to do
  }
  auto urlIt = env.find("url");
  std::string url = urlIt != env.end() && urlIt->is_string() ? urlIt->get<std::string>() : "";
  auto dataIt = env.find("data");
  // An absent or null data becomes an empty object, so the lookups that follow need no special
  // case.
  json data = dataIt != env.end() && dataIt->is_object() ? *dataIt : json::object();
  // The page's id for the capture: a short text, or absent (older pages).
  std::string voiceID;
  if (auto it = data.find("voice_id"); it != data.end() && !it->is_null()) {
    if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxVoiceIDBytes) {
      // A bad id on a stop is swallowed without an answer. The error for a start carries no
      // voice_id, as there is no usable one to return.
      if (type == "voice_start") {
        page(DumpJSON(json{{"error", fmt::format("voice_start refused: voice_id must be a text of at most {} bytes",
                                                 kMaxVoiceIDBytes)},
                           {"type", "voice_error"}}));
      }
      return true;
    }
    voiceID = it->get<std::string>();
  }
  if (type == "voice_start") {
    start(connID, url, data, voiceID, page);
  } else {
    stop(connID, url, voiceID, page);
  }
  return true;
}

void VoiceRelays::start(const std::string& connID, const std::string& url, const json& data,
                        const std::string& voiceID, const PageSink& page) {
  DeepgramConfig config;
  auto text = [&](const char* k) {
    auto it = data.find(k);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The page can choose only language and model; an empty or non-text value keeps the default.
  if (auto v = text("language"); !v.empty()) config.Language = v;
  if (auto v = text("model"); !v.empty()) config.Model = v;
  auto errorFrame = [&](const std::string& error) {
    json m{{"error", error}, {"type", "voice_error"}};
    if (!voiceID.empty()) m["voice_id"] = voiceID;
    return DumpJSON(m);
  };
  // Held until the new session is stored, so a stop or audio for this connection cannot arrive
  // between the removal of the old session and the arrival of the new one.
  std::lock_guard lock(mu_);
  reapLocked();
  // A session still draining after voice_stop must not tell this page
  // voice_stopped while the new one runs.
  silenceLocked(connID);
  // A second start replaces the first, which is closed rather than left
  // holding its connection to the paid service; a refused start still ends
  // it, since the page has let go of that capture.
  if (auto it = sessions_.find(connID); it != sessions_.end()) {
    retireLocked(std::move(it->second), VoiceSession::CloseMode::Quiet);
    sessions_.erase(it);
  }
  auto now = std::chrono::steady_clock::now();
  // The first start of a connection has no earlier time to compare with and is not limited.
  auto [startsIt, first] = starts_.try_emplace(connID);
  Starts& starts = startsIt->second;
  // A refused start does not move the time. With an interval of one second and a start at 0, one
  // at 0.4 s is refused and one at 1.1 s is accepted.
  if (!first && now - starts.last < timings_.MinStartInterval) {
    std::string reason = fmt::format("voice_start refused: wait {} between two voice sessions",
                                     FormatGoDuration(timings_.MinStartInterval));
    if (!starts.refusalLogged) {
      Logf("[Proxy {}] {}: {}", proxyID_, connID, reason);
      starts.refusalLogged = true;
    }
    page(errorFrame(reason));
    return;
  }
  // Recorded before the session is created, so a start that fails, for example for want of a key,
  // counts towards the interval too.
  starts.last = now;
  starts.refusalLogged = false;
  json used = {{"language", config.Language}, {"model", config.Model}};
  // Captures copies, because it runs on the session's reader thread, possibly after this call has
  // returned.
  auto onOpen = [log = log_, url, used] {
    if (log) log("[Voice] Transcription session started", used, url);
  };
  auto session = VoiceSession::New(connID, voiceID, page, config, timings_, std::move(onOpen));
  if (!session) {
    Logf("[Proxy {}] voice relay for {} not opened: {}", proxyID_, connID, session.error().Message());
    page(errorFrame(session.error().Message()));
    return;
  }
  sessions_[connID] = std::move(*session);
}

void VoiceRelays::stop(const std::string& connID, const std::string& url, const std::string& voiceID,
                       const PageSink& page) {
  {
    std::lock_guard lock(mu_);
    reapLocked();
    auto it = sessions_.find(connID);
    if (it == sessions_.end()) return;
    // A stop for an earlier capture (it crossed the page's next start) must
    // not end the current one.
    if (!voiceID.empty() && it->second->VoiceID() != voiceID) return;
    // A session still open tells the page itself once its final results
    // are through; one the service already ended cannot.
    std::string stoppedID = it->second->VoiceID();
    // True means the session was still open and its reader will send voice_stopped after the last
    // results. Otherwise it is sent below, with the id copied before the session was moved away.
    bool closing = retireLocked(std::move(it->second), VoiceSession::CloseMode::Drain);
    sessions_.erase(it);
    if (!closing) {
      json m{{"message", "Transcription session ended"}, {"type", "voice_stopped"}};
      if (!stoppedID.empty()) m["voice_id"] = stoppedID;
      page(DumpJSON(m));
    }
  }
  // Reached only when this stop ended a session, and called after the registry's lock is released.
  if (log_) log_("[Voice] Transcription session stopped", json(nullptr), url);
}

// Audio without a current session is discarded, as is audio for one that has closed. The call only
// queues bytes, so the lock is held briefly.
void VoiceRelays::HandleAudio(const std::string& connID, std::string bytes) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(connID);
  if (it == sessions_.end()) return;
  (void)it->second->SendAudio(std::move(bytes));
}

void VoiceRelays::ConnectionEnded(const std::string& connID) {
  std::lock_guard lock(mu_);
  reapLocked();
  silenceLocked(connID);
  // Forgets the start limit with the connection, so the map does not keep entries for connections
  // that are gone.
  starts_.erase(connID);
  auto it = sessions_.find(connID);
  if (it == sessions_.end()) return;
  retireLocked(std::move(it->second), VoiceSession::CloseMode::Quiet);
  sessions_.erase(it);
}

}  // namespace zelk::proxy
