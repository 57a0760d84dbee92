// The voice relay: for each page connection that asks for it, a streaming
// session to the speech-to-text service (Deepgram's /v1/listen WebSocket).
// The page's binary frames (16 kHz mono PCM16) go to the service; the
// service's results come back to the page as voice messages. The API key
// stays in the daemon: it is presented as a WebSocket subprotocol and
// scrubbed from every text that could reach a page or a log.
//
// A session has two threads of its own: one dials (within a deadline, off
// the page's reader) and then reads the service; the other writes the
// queued audio, the keep-alives and, at the end, CloseStream. The registry
// (VoiceRelays) owns the sessions and joins their threads.
//
// Each dial opens a paid connection with the user's key, so a page
// connection has one live session at a time and its starts are spaced by a
// minimum interval. A start may carry the page's own id for the capture
// ("voice_id"); every message of that session echoes it, and a stop for
// another id is ignored, so a late reply or stop never ends the next
// capture. Audio frames carry no id: the channel is ordered, so they belong
// to the latest start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace zelk::proxy {

// The streaming request's settings, with the defaults "voice_start" starts
// from.
struct DeepgramConfig {
  std::string Model = "nova-3";
  std::string Language = "en";
  bool Punctuate = true;
  bool SmartFormat = true;
  bool InterimResults = true;
  std::string Encoding = "linear16";
  int SampleRate = 16000;
  int Channels = 1;
};

// The service host (host with optional port; "wss://" may precede it),
// and the key's variable.
inline constexpr const char* kDeepgramHostEnv = "ZELK_DEEPGRAM_HOST";
inline constexpr std::string_view kDefaultDeepgramHost{"api.deepgram.com"};
inline constexpr const char* kDeepgramKeyEnv = "DEEPGRAM_API_KEY";

// The host from ZELK_DEEPGRAM_HOST, else the default. A value that is not a
// host with an optional port is refused with one log line.
std::string DeepgramHost();
// The request's query: keys in sorted order, values URL-encoded.
std::string DeepgramQuery(const DeepgramConfig& config);

struct VoiceTimings {
  std::chrono::milliseconds Handshake{10'000};  // TCP, TLS and WebSocket handshake together
  std::chrono::milliseconds KeepAlive{8'000};   // between two KeepAlive messages
  std::chrono::milliseconds Drain{5'000};       // for the final results after CloseStream
  std::chrono::milliseconds Idle{30'000};       // a silent service (pings unanswered) is dropped
  std::chrono::milliseconds MinStartInterval{1'000};  // between two voice_start of one page connection
};

// The longest voice_id a page may give a start.
inline constexpr size_t kMaxVoiceIDBytes = 64;

// One JSON text frame for the page.
using PageSink = std::function<void(std::string frame)>;

class VoiceSession {
 public:
  // How a session ends: Drain (the page said voice_stop) lets the service's
  // final results through and then tells the page voice_stopped; Quiet (the
  // page went away or started anew) drops whatever else comes.
  enum class CloseMode { Drain, Quiet };

  // Checks the key and starts dialing; returns at once. The page hears
  // voice_ready when the service accepted the stream (onOpen runs then), or
  // voice_error when it did not. Every message to the page carries voiceID
  // as "voice_id" when it is not empty.
  static Result<std::unique_ptr<VoiceSession>> New(std::string id, std::string voiceID, PageSink page,
                                                   const DeepgramConfig& config, const VoiceTimings& timings,
                                                   std::function<void()> onOpen);
  ~VoiceSession();
  VoiceSession(const VoiceSession&) = delete;
  VoiceSession& operator=(const VoiceSession&) = delete;

  // Queues one binary frame for the service; "session closed" after Close.
  Result<> SendAudio(std::string bytes);
  // Idempotent; never waits. False when the session was closed already.
  bool Close(CloseMode mode);
  // Nothing more goes to the page, and a drain under way ends now: the
  // page has started another session.
  void Silence();
  // Both threads have ended (joining them then does not wait).
  bool Finished() const;
  // The page connection's id.
  const std::string& ID() const;
  // The page's id for this capture; empty when the start had none.
  const std::string& VoiceID() const;

  struct State;

 private:
  explicit VoiceSession(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The sessions of one proxy, by metrics connection id.
class VoiceRelays {
 public:
  // Records a traffic-log entry ("custom", level info) for the page at url.
  using LogFn = std::function<void(const std::string& message, const nlohmann::json& data, const std::string& url)>;

  VoiceRelays(std::string proxyID, LogFn log, VoiceTimings timings = {});
  // Closes every session and joins their threads.
  ~VoiceRelays();

  // A text frame from the page: handles voice_start and voice_stop and
  // returns true for them; false for every other frame.
  bool HandleText(const std::string& connID, const std::string& text, const PageSink& page);
  // A binary frame: audio for the connection's session, dropped without one.
  void HandleAudio(const std::string& connID, std::string bytes);
  // The page connection ended: its session is closed.
  void ConnectionEnded(const std::string& connID);

 private:
  void start(const std::string& connID, const std::string& url, const nlohmann::json& data,
             const std::string& voiceID, const PageSink& page);
  void stop(const std::string& connID, const std::string& url, const std::string& voiceID, const PageSink& page);
  // Retires a session: closes it and keeps it until its threads end; false
  // when it was closed already.
  bool retireLocked(std::unique_ptr<VoiceSession> session, VoiceSession::CloseMode mode);
  void reapLocked();
  // Silences the retired sessions of a connection.
  void silenceLocked(const std::string& connID);

  const std::string proxyID_;
  const LogFn log_;
  const VoiceTimings timings_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<VoiceSession>> sessions_;
  std::vector<std::unique_ptr<VoiceSession>> retired_;
  // The last accepted start of each page connection, and whether a refusal
  // since then was logged (one line per burst of refused starts).
  struct Starts {
    std::chrono::steady_clock::time_point last;
    bool refusalLogged = false;
  };
  std::map<std::string, Starts> starts_;
};

}  // namespace zelk::proxy
