/*
 * Sends commands to the daemon over one socket and turns the replies into typed records or errors.
 * Most operations build a word list and an optional JSON payload and go through sendCommand,
 * sendCommandChunked or sendCommandOK, which check the words and hand a write-then-read callback
 * to exchange; ping and Shutdown call exchange directly. exchange holds the turn (busy_ under
 * turnMu_) while the callback uses writer_ and parser_, and races the reply against the end of the
 * context. A cut exchange drops the connection, and requests then fail with ErrNotConnected until
 * Connect is called again. connMu_ is taken inside a turn or briefly on its own, and is not held
 * while waiting for the turn.
 */
#include "internal/daemon/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/json_reader.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/socket.h"

namespace zelk::daemon {
namespace {

// JSON text from the daemon as its record; text that does not parse or
// nests too deep is "invalid JSON".
template <RecordType R>
Result<R> decodeText(std::string_view text) {
  auto j = ParseJSONLenient(text);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  return FromJson<R>(j);
}

// A refusal's record, with the structured body decoded when the message is
// one.
DaemonError daemonError(const protocol::Response& resp) {
  DaemonError d{resp.Code, resp.Message, std::nullopt};
  if (resp.Message.starts_with('{')) {
    // A message that starts with a brace but does not decode is no error here: Structured stays
    // empty and the raw text is still in Message.
    if (auto structured = decodeText<protocol::StructuredError>(resp.Message)) d.Structured = std::move(*structured);
  }
  return d;
}

Error serverError(const protocol::Response& resp) { return NewDaemonError(resp.Code, resp.Message); }

// A failure of the socket itself: it keeps its text and says so by identity
// (the end of the stream and the system's reset and broken-pipe codes
// already do).
Error transportError(Error err) {
  // These already tell the caller what happened by identity, so they pass through unchanged
  // instead of gaining a second cause.
  if (Is(err, ErrConnectionLost) || Is(err, ErrEOF) || Is(err, protocol::ErrUnexpectedEOF)) return err;
  // The text is copied out first because err is moved into the cause list on the next line.
  std::string text = err.Message();
  return Error::WithCause(std::move(text), {std::move(err), Error(ErrConnectionLost)});
}

// The write error is classified before the prefix is added, so its identity can still be tested
// beneath the new text.
Error sendFailed(std::string_view format, const Error& err) { return Wrap(format, transportError(err)); }

Error invalidWord(std::string_view word, std::string_view why) {
  return Error(ErrInvalidArgument, fmt::format("invalid argument {}: {}", Quote(word), why));
}

Result<> checkWords(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (auto r = CheckWord(w); !r) return r;
  }
  return {};
}

// The yes-or-no form, for ProcOutput, which reacts to a bad word by changing the form of its
// request instead of failing.
bool allWords(const std::vector<std::string>& words) { return checkWords(words).has_value(); }

// Compact JSON of a payload. Text that is not valid UTF-8 cannot be encoded;
// it is refused rather than silently altered.
template <typename J>
Result<std::string> dumpJSON(const J& j) {
  try {
    // With its default arguments dump throws on invalid UTF-8; the catch below turns that into an
    // ordinary error, so callers have one way to handle failure.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// A JSON reply as its record. A reply of null is the record's zero value;
// anything else must be a dictionary whose keys have their fields' types.
template <RecordType R>
Result<R> decodeReply(const std::string& data) {
  // A reply holds page data the daemon took in (bounded as it came) inside
  // records of its own: its bound leaves room for them.
  auto parsed = ParseJSONBounded(data, 2 * kMaxJSONDepth);
  if (!parsed) return Fail(Wrap("failed to unmarshal result: %w", parsed.error()));
  const nlohmann::json& j = *parsed;
  // Must come before the test for an object, which would refuse null. A reply of [] gets past this
  // line and fails below with "cannot unmarshal array into a dictionary".
  if (j.is_null()) return R{};
  if (!j.is_object()) {
    return Fail(Wrap("failed to unmarshal result: %w", Errorf("json: cannot unmarshal {} into a dictionary", j.type_name())));
  }
  auto decoded = FromJson<R>(j);
  if (!decoded) return Fail(Wrap("failed to unmarshal result: %w", decoded.error()));
  return decoded;
}

// Reads with read(2) like Parser::ForFd, but a failing read is a lost
// connection by identity.
protocol::Parser socketParser(int fd) {
  // The callback keeps the descriptor's number, not its ownership, so the parser must be dropped
  // no later than conn_ is closed; Close and closeLocked both reset it first.
  return protocol::Parser([fd](char* buf, size_t len) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      // Zero bytes means that the peer closed its side. It is handed to the parser as a successful
      // read of 0, not as an error.
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal has lost nothing and is simply repeated.
      if (errno != EINTR) return Fail(transportError(ErrnoError(errno)));
    }
  });
}

}  // namespace

// The two strings are packed into a Response so that the record comes from the same daemonError
// that Shutdown applies to a reply from the wire, structured body included.
Error NewDaemonError(std::string code, std::string message) {
  protocol::Response resp;
  resp.Type = std::string(protocol::kResponseErr);
  resp.Code = std::move(code);
  resp.Message = std::move(message);
  return Wrap(fmt::format("%w: [{}] {}", resp.Code, resp.Message), Error(ErrServerError)).WithDetail(daemonError(resp));
}

const DaemonError* AsDaemonError(const Error& err) { return DetailOf<DaemonError>(err); }

Result<> CheckWord(std::string_view word) {
  // Comes first because word.back() further down needs at least one character.
  if (word.empty()) return Fail(invalidWord(word, "is empty"));
  auto fields = protocol::SplitFields(word);
  // The length test catches white space at the ends, which splitting removes: " dev" is one field,
  // but of 3 characters against 4. "dev force" fails on the count, and so does a word of blanks,
  // which yields no field; the count is tested first so that front() is not called on an empty
  // list.
  if (fields.size() != 1 || fields.front().size() != word.size()) return Fail(invalidWord(word, "contains white space"));
  if (word.find(protocol::kTerminator) != std::string_view::npos) {
    return Fail(invalidWord(word, fmt::format("contains {}", Quote(protocol::kTerminator))));
  }
  // With the terminator ";;" written after it, "stop;" would read "stop;;;", and the first ";;" in
  // that starts one character too early.
  if (word.back() == ';') return Fail(invalidWord(word, "ends with \";\""));
  if (word == "--") return Fail(invalidWord(word, "is the data marker \"--\""));
  return {};
}

ClientOption WithSocketPath(std::string path) {
  return [path = std::move(path)](Client& c) { c.socketPath_ = path; };
}

ClientOption WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Client& c) { c.timeout_ = timeout; };
}

// The default path is in place before the options run, so WithSocketPath replaces it. Options run
// in order and the last one wins: a timeout of 5 s followed by one of 10 s leaves 10 s. They write
// the fields without a lock.
Client::Client(std::vector<ClientOption> options) : socketPath_(DefaultSocketPath()) {
  for (const auto& option : options) option(*this);
}

// A destructor has no way to report the close error. Close waits for the turn, so a request in
// flight is cut short and has given up the connection before the members go away.
Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(std::vector<ClientOption> options) {
  return std::make_unique<Client>(std::move(options));
}

// Gives the turn back on each way out of a scope. It does not take the turn itself: construct it
// only after takeTurn or tryTakeTurn has succeeded, or its destructor would free a turn that
// another thread holds.
class Client::Turn {
 public:
  explicit Turn(Client& c) : c_(c) {}
  ~Turn() { c_.endTurn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Client& c_;
};

Result<> Client::takeTurn(const Context& ctx) {
  // Registered before the lock is taken: it runs at once when ctx has
  // already ended.
  auto wake = ctx.OnDone([this] {
    // Taking the mutex before notifying closes a gap: a waiter that has just found its context
    // still running, but is not asleep yet, would otherwise miss the wake-up and sleep on.
    std::lock_guard lock(turnMu_);
    turnFree_.notify_all();
  });
  // Declared after wake and therefore released before wake is destroyed, so a callback that is
  // just running can still get the mutex.
  std::unique_lock lock(turnMu_);
  turnFree_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  // A free turn is granted even when the context has ended at the same moment; exchange tests the
  // context again before it sends anything. If busy_ is still set here, the wait can only have
  // ended through the context, so Err has a value.
  if (busy_) return Fail(*ctx.Err());
  busy_ = true;
  return {};
}

bool Client::tryTakeTurn() {
  std::lock_guard lock(turnMu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

// Wakes all waiters. The one that gets the mutex first finds busy_ false and takes the turn, while
// the others go back to sleep or leave with their context's error, so turns are not handed out in
// order of arrival.
void Client::endTurn() {
  std::lock_guard lock(turnMu_);
  busy_ = false;
  turnFree_.notify_all();
}

Result<> Client::Connect() {
  (void)takeTurn(Context::Background());
  // The result above can be ignored because a background context does not end: takeTurn returns
  // only once the turn is ours.
  Turn turn(*this);
  // Tested inside the turn, so when two threads connect at once the second finds the first one's
  // connection and does not dial again.
  if (IsConnected()) return {};
  // Dialing happens before connMu_ is taken, so IsConnected does not block on it. A failed dial
  // leaves the members as they were. The namespace is spelled out because plain Connect would name
  // this method.
  auto fd = daemon::Connect(socketPath_);
  if (!fd) return Fail(fd.error());
  std::lock_guard guard(connMu_);
  conn_ = std::move(*fd);
  // Parser and writer work on the number conn_ holds at this moment, so all three are replaced
  // together, under one lock.
  parser_ = std::make_unique<protocol::Parser>(socketParser(conn_.get()));
  writer_ = std::make_unique<protocol::Writer>(protocol::Writer::ForFd(conn_.get()));
  return {};
}

Result<> Client::Close() {
  {
    // Wakes a request blocked on a daemon that stopped answering, so the
    // lock below is released soon. The descriptor stays open (and its number
    // ours) until it is closed under both locks.
    std::lock_guard guard(connMu_);
    if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
  }
  (void)takeTurn(Context::Background());
  Turn turn(*this);
  std::lock_guard guard(connMu_);
  // The connection may have gone while this call waited, through a cut request or another Close.
  // Closing twice is not an error.
  if (!conn_) return {};
  parser_.reset();
  writer_.reset();
  // Ownership is given up before the close, so a failing close is not repeated by conn_ later,
  // when the number may already belong to a file opened by another thread.
  if (::close(conn_.release()) != 0) return Fail(ErrnoError(errno));
  return {};
}

// Used by exchange, which already has the turn. Calling Close there would wait for that same turn
// forever.
void Client::closeLocked() {
  std::lock_guard guard(connMu_);
  parser_.reset();
  writer_.reset();
  conn_.Close();
}

// Takes only connMu_, so it answers while a request is running. True means that a descriptor is
// held, not that the daemon still answers.
bool Client::IsConnected() const {
  std::lock_guard guard(connMu_);
  return conn_.valid();
}

template <typename T>
Result<T> Client::exchange(const Context& ctx, Wait wait, const std::function<Result<T>()>& fn) {
  {
    // Not connected is answered at once, without queueing for the turn.
    std::lock_guard guard(connMu_);
    if (!conn_) return Fail(Error(ErrNotConnected));
  }
  if (wait == Wait::kIfIdle) {
    if (!tryTakeTurn()) return Fail(Error(ErrConnectionBusy));
  } else if (auto r = takeTurn(ctx); !r) {
    return Fail(r.error());
  }
  Turn turn(*this);
  // Tested again because the connection may have been closed while this call waited for the turn.
  // connMu_ is not needed from here on: conn_ changes only inside a turn, and the turn is ours.
  if (!conn_) return Fail(Error(ErrNotConnected));
  // A context that has ended by now fails before a byte is written, so the connection stays usable
  // for the next request.
  if (auto err = ctx.Err()) return Fail(*err);
  Context request = ctx;
  Context::CancelFunc stopTimer;
  const bool bounded = wait != Wait::kForeground && timeout_ > std::chrono::nanoseconds::zero();
  // request ends with ctx or with the timer, whichever is first. The timer starts only now, so
  // time spent queueing does not count: with the default of 30 s, a request that waited 10 s for
  // its turn still gets the full 30 s.
  if (bounded) std::tie(request, stopTimer) = Context::WithTimeout(ctx, timeout_);
  // Shutting the socket down wakes the read or write this thread is blocked
  // in; the descriptor stays ours until closeLocked, in our turn. Whichever of
  // the exchange's end and the context's end comes first decides: a reply
  // read whole stands, an exchange cut short fails.
  enum : int { kRunning, kFinished, kCut };
  // Leaves kRunning exactly once. Both sides try to swap it from kRunning, and the one that
  // succeeds has decided the outcome.
  std::atomic<int> state{kRunning};
  auto onDone = request.OnDone([fd = conn_.get(), &state] {
    int expected = kRunning;
    // If the reply was complete first, state is kFinished, the swap fails and the socket is left
    // alone. A timeout that fires just after a reply therefore does not cost the connection.
    if (state.compare_exchange_strong(expected, kCut)) ::shutdown(fd, SHUT_RDWR);
  });
  auto result = fn();
  int expected = kRunning;
  const bool cut = !state.compare_exchange_strong(expected, kFinished);
  // Withdrawn before the descriptor can be closed below and before state leaves scope, since the
  // callback uses both.
  onDone.Reset();
  // Empty for an unbounded request, hence the test.
  if (stopTimer) stopTimer();
  // Errors from fn are returned here as well, with the connection left open: a refusal by the
  // daemon is a complete reply, and the next command can follow it.
  if (!cut) return result;
  // Part of a reply may still be on its way: nothing more can be read from
  // this connection.
  closeLocked();
  Error reason = request.Err().value_or(Error(ErrCanceled));
  // ctx is asked and not request, because request has ended in both cases; ctx tells a caller who
  // gave up from a timer that ran out.
  std::string text =
      ctx.Done() ? fmt::format("request cut short: {}", reason)
                 : fmt::format("no reply from the daemon within {}: {}", FormatDurationOneDecimal(timeout_), reason);
  // Both causes are attached, so the caller can test for the context's reason as well as for
  // ErrConnectionLost.
  return Fail(Error::WithCause(std::move(text), {reason, Error(ErrConnectionLost)}));
}

Result<std::string> Client::sendCommand(const Context& ctx, Wait wait, std::string verb,
                                        std::vector<std::string> args, std::string data) {
  // Done before exchange, so a bad word neither waits for the turn nor touches the connection.
  if (auto r = checkWords(args); !r) return Fail(r.error());
  return exchange<std::string>(ctx, wait, [&]() -> Result<std::string> {
    // The callback moves its captured arguments away, which relies on exchange calling it at most
    // once.
    if (auto r = writer_->WriteCommandWithData(std::move(verb), std::move(args), std::nullopt, std::move(data)); !r) {
      return Fail(sendFailed("failed to send command: %w", r.error()));
    }
    auto resp = parser_->ParseResponse();
    // No transportError here, unlike for the write: socketParser has already classified a failing
    // read.
    if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
    if (resp->Type == protocol::kResponseErr) return Fail(serverError(*resp));
    if (resp->Type == protocol::kResponseJSON) return std::move(resp->Data);
    return Fail("expected JSON response, got {}", resp->Type);
  });
}

Result<std::string> Client::sendCommandChunked(const Context& ctx, std::string verb, std::vector<std::string> args,
                                               std::string data) {
  if (auto r = checkWords(args); !r) return Fail(r.error());
  // One timer covers the whole sequence from the write to the last message; a new chunk does not
  // start it again.
  return exchange<std::string>(ctx, Wait::kBounded, [&]() -> Result<std::string> {
    if (auto r = writer_->WriteCommandWithData(std::move(verb), std::move(args), std::nullopt, std::move(data)); !r) {
      return Fail(sendFailed("failed to send command: %w", r.error()));
    }
    std::string gathered;
    for (;;) {
      auto resp = parser_->ParseResponse();
      if (!resp) {
        if (Is(resp.error(), ErrEOF)) return gathered;
        return Fail(Wrap("failed to read response: %w", resp.error()));
      }
      if (resp->Type == protocol::kResponseChunk) {
        // Chunks are joined in order of arrival with nothing between them: "ab", then "c", gives
        // "abc".
        gathered += resp->Data;
      } else if (resp->Type == protocol::kResponseEnd) {
        return gathered;
      } else if (resp->Type == protocol::kResponseErr) {
        // A refusal in the middle of the stream discards the chunks gathered so far.
        return Fail(serverError(*resp));
      } else {
        return Fail("unexpected response type: {}", resp->Type);
      }
    }
  });
}

Result<> Client::sendCommandOK(const Context& ctx, std::string verb, std::vector<std::string> args) {
  if (auto r = checkWords(args); !r) return r;
  return exchange<void>(ctx, Wait::kBounded, [&]() -> Result<> {
    if (auto r = writer_->WriteCommand(std::move(verb), std::move(args), {}); !r) {
      return Fail(sendFailed("failed to send command: %w", r.error()));
    }
    auto resp = parser_->ParseResponse();
    if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
    if (resp->Type == protocol::kResponseErr) return Fail(serverError(*resp));
    return {};
  });
}

template <RecordType R>
Result<R> Client::sendForRecord(const Context& ctx, std::string verb, std::vector<std::string> args, std::string data,
                                Wait wait) {
  auto reply = sendCommand(ctx, wait, std::move(verb), std::move(args), std::move(data));
  if (!reply) return Fail(reply.error());
  // Decoding happens after exchange has returned, so the turn is free while a large reply is
  // parsed, and a reply of the wrong shape does not close the connection.
  return decodeReply<R>(*reply);
}

Result<> Client::Ping(const Context& ctx) { return ping(ctx, Wait::kBounded); }

Result<> Client::PingIfIdle(const Context& ctx) { return ping(ctx, Wait::kIfIdle); }

// Goes to exchange directly because the answer is a message type of its own, and nothing beyond
// that type is read.
Result<> Client::ping(const Context& ctx, Wait wait) {
  return exchange<void>(ctx, wait, [&]() -> Result<> {
    if (auto r = writer_->WriteCommand(std::string(protocol::kVerbPing), {}, {}); !r) {
      return Fail(sendFailed("failed to send ping: %w", r.error()));
    }
    auto resp = parser_->ParseResponse();
    if (!resp) return Fail(Wrap("failed to read pong: %w", resp.error()));
    if (resp->Type != protocol::kResponsePong) return Fail("expected PONG, got {}", resp->Type);
    return {};
  });
}

Result<DaemonInfo> Client::Info(const Context& ctx) {
  auto reply = sendCommand(ctx, Wait::kBounded, std::string(protocol::kVerbInfo), {}, {});
  if (!reply) return Fail(reply.error());
  // Uses decodeText instead of sendForRecord, so errors name the info record and the shortcut that
  // turns a null reply into a zero record does not apply.
  auto info = decodeText<DaemonInfo>(*reply);
  if (!info) return Fail(Wrap("failed to unmarshal info: %w", info.error()));
  return std::move(*info);
}

// Success does not close this side: IsConnected stays true until Close is called or a later
// request is cut short.
Result<> Client::Shutdown(const Context& ctx) {
  return exchange<void>(ctx, Wait::kBounded, [&]() -> Result<> {
    if (auto r = writer_->WriteCommand(std::string(protocol::kVerbShutdown), {}, {}); !r) {
      return Fail(sendFailed("failed to send shutdown: %w", r.error()));
    }
    auto resp = parser_->ParseResponse();
    if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
    if (resp->Type == protocol::kResponseErr) {
      // Built here and not by serverError because this text leaves the code out; the attached
      // record still carries it for AsDaemonError.
      return Fail(Wrap(fmt::format("%w: {}", resp->Message), Error(ErrServerError)).WithDetail(daemonError(*resp)));
    }
    return {};
  });
}

Result<protocol::DetectReply> Client::Detect(const std::string& path, const Context& ctx) {
  std::vector<std::string> args;
  std::string data;
  if (!path.empty() && path != ".") {
    // The check only picks the form and its error is dropped: "/srv/app" travels as a word,
    // "/srv/my app" as JSON.
    if (CheckWord(path)) {
      args.push_back(path);
    } else {
      auto encoded = dumpJSON(ToJson(protocol::DetectConfig{path}));
      if (!encoded) return Fail(Wrap("failed to marshal path: %w", encoded.error()));
      data = std::move(*encoded);
    }
  }
  return sendForRecord<protocol::DetectReply>(ctx, std::string(protocol::kVerbDetect), std::move(args),
                                              std::move(data));
}

Result<protocol::RunReply> Client::Run(const protocol::RunConfig& config, const Context& ctx) {
  // The whole configuration goes in the data part, so its texts may hold spaces or ";;" without
  // being checked as words.
  auto data = dumpJSON(ToJson(config));
  if (!data) return Fail(Wrap("failed to marshal config: %w", data.error()));
  // A foreground run lasts as long as its process; only the caller ends it.
  Wait wait = config.Mode == "foreground" || config.Mode == "foreground-raw" ? Wait::kForeground : Wait::kBounded;
  return sendForRecord<protocol::RunReply>(ctx, std::string(protocol::kVerbRunJSON), {}, std::move(*data), wait);
}

Result<protocol::ProcStatusReply> Client::ProcStatus(const std::string& processID, const Context& ctx) {
  // As in the other operations that take an id, the id is sent as a word, so an empty one or one
  // with a space fails with ErrInvalidArgument before anything is sent.
  return sendForRecord<protocol::ProcStatusReply>(ctx, std::string(protocol::kVerbProc),
                                                  {std::string(protocol::kSubVerbStatus), processID});
}

Result<std::string> Client::ProcOutput(const std::string& processID, const protocol::OutputFilter& filter,
                                       const Context& ctx) {
  std::vector<std::string> words;
  // "combined" is treated like an empty stream name and left out. A filter with Tail 20 and Grep
  // "error" gives the words tail=20 and grep=error; a Head or Tail of 0 or less adds none.
  if (!filter.Stream.empty() && filter.Stream != "combined") words.push_back("stream=" + filter.Stream);
  if (filter.Tail > 0) words.push_back(fmt::format("tail={}", filter.Tail));
  if (filter.Head > 0) words.push_back(fmt::format("head={}", filter.Head));
  if (!filter.Grep.empty()) words.push_back("grep=" + filter.Grep);
  if (filter.GrepV) words.push_back("grep_v");
  // The process id stays a word in both forms and is not part of the test below: a bad id is
  // refused by sendCommandChunked and does not switch the filter to JSON.
  std::vector<std::string> args{std::string(protocol::kSubVerbOutput), processID};
  std::string data;
  // All or nothing: one unfit word moves the complete filter into the data part, so the two forms
  // are not mixed. An empty list passes, and no filter is sent.
  if (allWords(words)) {
    args.insert(args.end(), words.begin(), words.end());
  } else {
    // A grep phrase ("ready in") or an odd stream name: the whole filter
    // goes as JSON in the data part.
    protocol::OutputFilter sent = filter;
    // Cleared in the copy, so that "combined" is not passed on as a name in this form either.
    if (sent.Stream == "combined") sent.Stream.clear();
    auto encoded = dumpJSON(ToJson(sent));
    if (!encoded) return Fail(Wrap("failed to marshal filter: %w", encoded.error()));
    data = std::move(*encoded);
  }
  return sendCommandChunked(ctx, std::string(protocol::kVerbProc), std::move(args), std::move(data));
}

Result<protocol::ProcStopReply> Client::ProcStop(const std::string& processID, bool force, const Context& ctx) {
  std::vector<std::string> args{std::string(protocol::kSubVerbStop), processID};
  // Without force the word is simply absent; there is no word for false.
  if (force) args.push_back("force");
  return sendForRecord<protocol::ProcStopReply>(ctx, std::string(protocol::kVerbProc), std::move(args));
}

namespace {

// The filter travels only when it says something; without data the daemon
// applies its default (the directory ".").
Result<std::string> directoryFilterData(const protocol::DirectoryFilter& filter) {
  // Global alone is enough to send the filter, even with no directory. An empty string here means
  // no filter, not an empty JSON object.
  if (filter.Directory.empty() && !filter.Global) return std::string();
  auto data = dumpJSON(ToJson(filter));
  if (!data) return Fail(Wrap("failed to marshal directory filter: %w", data.error()));
  return data;
}

}  // namespace

Result<protocol::ProcListReply> Client::ProcList(const protocol::DirectoryFilter& filter, const Context& ctx) {
  auto data = directoryFilterData(filter);
  if (!data) return Fail(data.error());
  return sendForRecord<protocol::ProcListReply>(ctx, std::string(protocol::kVerbProc),
                                                {std::string(protocol::kSubVerbList)}, std::move(*data));
}

Result<protocol::CleanupPortReply> Client::ProcCleanupPort(int port, const Context& ctx) {
  return sendForRecord<protocol::CleanupPortReply>(ctx, std::string(protocol::kVerbProc),
                                                   {std::string(protocol::kSubVerbCleanupPort), std::to_string(port)});
}

Result<protocol::ProxyStartReply> Client::ProxyStart(const std::string& id, const std::string& targetURL, int port,
                                                     int64_t maxLogSize, const std::string& path, const Context& ctx) {
  std::vector<std::string> args{std::string(protocol::kSubVerbStart), id, targetURL, std::to_string(port)};
  // The size is the last word, so leaving it out does not shift the position of the others.
  if (maxLogSize > 0) args.push_back(std::to_string(maxLogSize));
  // The path always travels as data, so it may contain spaces; the id and the target URL are words
  // and may not.
  auto data = dumpJSON(nlohmann::ordered_json{{"path", path}});
  if (!data) return Fail(Wrap("failed to marshal path: %w", data.error()));
  return sendForRecord<protocol::ProxyStartReply>(ctx, std::string(protocol::kVerbProxy), std::move(args),
                                                  std::move(*data));
}

Result<> Client::ProxyStop(const std::string& id, const Context& ctx) {
  return sendCommandOK(ctx, std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbStop), id});
}

Result<protocol::ProxyStatusReply> Client::ProxyStatus(const std::string& id, const Context& ctx) {
  return sendForRecord<protocol::ProxyStatusReply>(ctx, std::string(protocol::kVerbProxy),
                                                   {std::string(protocol::kSubVerbStatus), id});
}

Result<protocol::ProxyListReply> Client::ProxyList(const protocol::DirectoryFilter& filter, const Context& ctx) {
  auto data = directoryFilterData(filter);
  if (!data) return Fail(data.error());
  return sendForRecord<protocol::ProxyListReply>(ctx, std::string(protocol::kVerbProxy),
                                                 {std::string(protocol::kSubVerbList)}, std::move(*data));
}

// The script is the data part, so it may contain white space and ";;". The request runs without
// the client's timer, because the default of 30 s equals the daemon's own limit: the timer could
// fire first and close the connection just before the "timeout" answer arrives.
Result<protocol::ProxyExecReply> Client::ProxyExec(const std::string& id, const std::string& code, const Context& ctx) {
  // The daemon waits up to 30 s for the page and answers "timeout" itself.
  return sendForRecord<protocol::ProxyExecReply>(ctx, std::string(protocol::kVerbProxy),
                                                 {std::string(protocol::kSubVerbExec), id}, code, Wait::kForeground);
}

Result<protocol::ToastReply> Client::ProxyToast(const std::string& id, const protocol::ToastConfig& config,
                                                const Context& ctx) {
  auto data = dumpJSON(ToJson(config));
  if (!data) return Fail(Wrap("failed to marshal toast config: %w", data.error()));
  return sendForRecord<protocol::ToastReply>(ctx, std::string(protocol::kVerbProxy),
                                             {std::string(protocol::kSubVerbToast), id}, std::move(*data));
}

Result<protocol::LogQueryReply> Client::ProxyLogQuery(const std::string& proxyID,
                                                      const protocol::LogQueryFilter& filter, const Context& ctx) {
  auto data = dumpJSON(ToJson(filter));
  if (!data) return Fail(Wrap("failed to marshal filter: %w", data.error()));
  return sendForRecord<protocol::LogQueryReply>(ctx, std::string(protocol::kVerbProxyLog),
                                                {std::string(protocol::kSubVerbQuery), proxyID}, std::move(*data));
}

Result<> Client::ProxyLogClear(const std::string& proxyID, const Context& ctx) {
  return sendCommandOK(ctx, std::string(protocol::kVerbProxyLog), {std::string(protocol::kSubVerbClear), proxyID});
}

Result<protocol::LogStatsReply> Client::ProxyLogStats(const std::string& proxyID, const Context& ctx) {
  return sendForRecord<protocol::LogStatsReply>(ctx, std::string(protocol::kVerbProxyLog),
                                                {std::string(protocol::kSubVerbStats), proxyID});
}

Result<protocol::PageListReply> Client::CurrentPageList(const std::string& proxyID, const Context& ctx) {
  return sendForRecord<protocol::PageListReply>(ctx, std::string(protocol::kVerbCurrentPage),
                                                {std::string(protocol::kSubVerbList), proxyID});
}

Result<protocol::PageSessionReply> Client::CurrentPageGet(const std::string& proxyID, const std::string& sessionID,
                                                          const Context& ctx) {
  return sendForRecord<protocol::PageSessionReply>(ctx, std::string(protocol::kVerbCurrentPage),
                                                   {std::string(protocol::kSubVerbGet), proxyID, sessionID});
}

Result<> Client::CurrentPageClear(const std::string& proxyID, const Context& ctx) {
  return sendCommandOK(ctx, std::string(protocol::kVerbCurrentPage), {std::string(protocol::kSubVerbClear), proxyID});
}

Result<protocol::OverlaySetReply> Client::OverlaySet(const std::string& endpoint, const Context& ctx) {
  return sendForRecord<protocol::OverlaySetReply>(ctx, std::string(protocol::kVerbOverlay),
                                                  {std::string(protocol::kSubVerbSet), endpoint});
}

Result<> Client::OverlayClear(const Context& ctx) {
  return sendCommandOK(ctx, std::string(protocol::kVerbOverlay), {std::string(protocol::kSubVerbClear)});
}

// Uses the same sub-verb as OverlayClear; only the extra word tells them apart. An empty endpoint
// is refused by the word check, so it cannot turn into a clear without an endpoint.
Result<> Client::OverlayUnregister(const std::string& endpoint, const Context& ctx) {
  return sendCommandOK(ctx, std::string(protocol::kVerbOverlay), {std::string(protocol::kSubVerbClear), endpoint});
}

Result<> Client::BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs, const Context& ctx) {
  std::vector<std::string> args{std::string(protocol::kSubVerbActivity), active ? "true" : "false"};
  // Ids are checked with the other words, so one bad id refuses the whole broadcast. With no ids,
  // only the flag is sent.
  args.insert(args.end(), proxyIDs.begin(), proxyIDs.end());
  // Goes through sendCommand, so the reply must be of the JSON type; its text is dropped without
  // being parsed.
  auto reply = sendCommand(ctx, Wait::kBounded, std::string(protocol::kVerbOverlay), std::move(args), {});
  if (!reply) return Fail(reply.error());
  return {};
}

}  // namespace zelk::daemon
