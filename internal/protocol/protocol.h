// The daemon's wire protocol: the text messages that the daemon and its
// clients exchange over the Unix socket, how they are framed, parsed and
// written.
//
// Every message in both directions ends with the two bytes ";;", and a
// message ends at the first ";;" after its start; there is no escaping, so
// words cannot contain white space and free-form content travels only in the
// base64 data part (" -- LENGTH\nBASE64"). Parsing one message is pure
// (ParseCommandMessage, ParseResponseMessage); MessageBuffer frames a byte
// stream for event-loop readers, Parser does the same over a blocking byte
// source for clients, and Writer hands each whole message to its sink in one
// call so that concurrent writers never interleave inside a message. Messages
// have no size limit: a peer that never sends ";;" grows the buffer until it
// disconnects.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zelk::protocol {

inline constexpr std::string_view kTerminator = ";;";
// Separates a message's words from its data part.
inline constexpr std::string_view kDataMarker = " -- ";

// Verbs, in the order ValidVerbs() lists them.
inline constexpr std::string_view kVerbRun = "RUN";
inline constexpr std::string_view kVerbRunJSON = "RUN-JSON";
inline constexpr std::string_view kVerbProc = "PROC";
inline constexpr std::string_view kVerbProxy = "PROXY";
inline constexpr std::string_view kVerbProxyLog = "PROXYLOG";
inline constexpr std::string_view kVerbCurrentPage = "CURRENTPAGE";
inline constexpr std::string_view kVerbDetect = "DETECT";
inline constexpr std::string_view kVerbOverlay = "OVERLAY";
inline constexpr std::string_view kVerbPing = "PING";
inline constexpr std::string_view kVerbInfo = "INFO";
inline constexpr std::string_view kVerbShutdown = "SHUTDOWN";

// Words taken as the sub-verb when they come second, whatever the verb.
inline constexpr std::string_view kSubVerbGet = "GET";
inline constexpr std::string_view kSubVerbSet = "SET";
inline constexpr std::string_view kSubVerbExec = "EXEC";
inline constexpr std::string_view kSubVerbList = "LIST";
inline constexpr std::string_view kSubVerbStop = "STOP";
inline constexpr std::string_view kSubVerbStart = "START";
inline constexpr std::string_view kSubVerbStats = "STATS";
inline constexpr std::string_view kSubVerbToast = "TOAST";
inline constexpr std::string_view kSubVerbClear = "CLEAR";
inline constexpr std::string_view kSubVerbQuery = "QUERY";
inline constexpr std::string_view kSubVerbOutput = "OUTPUT";
inline constexpr std::string_view kSubVerbStatus = "STATUS";
inline constexpr std::string_view kSubVerbActivity = "ACTIVITY";
inline constexpr std::string_view kSubVerbCleanupPort = "CLEANUP-PORT";

using ResponseType = std::string;
using ErrorCode = std::string;

inline constexpr std::string_view kResponseOK = "OK";
inline constexpr std::string_view kResponseErr = "ERR";
inline constexpr std::string_view kResponseData = "DATA";
inline constexpr std::string_view kResponseJSON = "JSON";
inline constexpr std::string_view kResponseChunk = "CHUNK";
inline constexpr std::string_view kResponseEnd = "END";
inline constexpr std::string_view kResponsePong = "PONG";

// The codes the daemon sends with ERR.
inline constexpr std::string_view kCodeInvalidArgs = "invalid_args";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeAlreadyExists = "already_exists";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeMissingParam = "missing_param";
inline constexpr std::string_view kCodeInvalidAction = "invalid_action";
inline constexpr std::string_view kCodeInvalidCommand = "invalid_command";

// One parsed request.
struct Command {
  std::string Verb;               // upper case, one of ValidVerbs()
  std::string SubVerb;            // upper case, or empty
  std::vector<std::string> Args;  // case kept
  std::string Data;               // the decoded data part

  bool operator==(const Command&) const = default;
};

// One parsed reply.
struct Response {
  ResponseType Type;    // upper case: OK, ERR, DATA, JSON, CHUNK, END or PONG
  std::string Message;  // OK: the text after the type; ERR: the text after the code
  ErrorCode Code;       // ERR only
  std::string Data;     // DATA, JSON, CHUNK: the decoded data part

  bool operator==(const Response&) const = default;
};

// RUN, RUN-JSON, PROC, PROXY, PROXYLOG, CURRENTPAGE, DETECT, OVERLAY, PING,
// INFO, SHUTDOWN; also the list that unknown-command errors report.
const std::vector<std::string>& ValidVerbs();
const std::vector<std::string>& SubVerbs();

// A command word that is not a verb. The error's message is
// "unknown_command:" and the upper-cased word.
inline constexpr ErrorId ErrUnknownCommand{"unknown_command"};
// A client sent a bare JSON document instead of a command.
inline constexpr ErrorId ErrJSONInsteadOfCommand{"json_instead_of_command"};
// The stream ended inside a message: the peer went away mid-reply.
inline constexpr ErrorId ErrUnexpectedEOF{"unexpected EOF"};

Error UnknownCommandError(std::string_view verb);
// The verb of an unknown-command error anywhere in err's chain.
std::optional<std::string> UnknownCommandVerb(const Error& err);

// Parses one message: the text between terminators, the terminator removed.
Result<Command> ParseCommandMessage(std::string_view message);
Result<Response> ParseResponseMessage(std::string_view message);

// Each returns the whole message, terminator included.
std::string FormatCommand(const Command& command);
std::string FormatJSON(std::string_view data);
std::string FormatData(std::string_view data);
std::string FormatChunk(std::string_view data);
std::string FormatOK(std::string_view message);
std::string FormatErr(std::string_view code, std::string_view message);
std::string FormatPong();
std::string FormatEnd();

// White space as the protocol counts it: ASCII white space and the Unicode
// space characters, encoded in UTF-8.
std::string_view TrimUnicodeSpace(std::string_view s);
std::vector<std::string_view> SplitFields(std::string_view s);

// Frames a byte stream into messages for readers driven by an event loop.
// Appending and taking messages out cost time linear in the bytes appended.
class MessageBuffer {
 public:
  void Append(std::string_view bytes);
  // The next complete message without its ";;"; the buffer is consumed
  // through the terminator.
  std::optional<std::string> Next();
  // Bytes of an unfinished message are buffered.
  bool HasPartial() const { return start_ < buf_.size(); }
  // Drops the bytes of an unfinished message.
  void DropPartial();
  // The end of the stream: fails with "unexpected EOF, missing terminator
  // \";;\"" when an unfinished message is buffered, and drops it.
  Result<> AtEOF();

 private:
  std::string buf_;
  size_t start_ = 0;  // where the next message begins
  size_t scan_ = 0;   // where the search for the terminator resumes
};

// Reads up to len bytes into buf: the count read (> 0), 0 or ErrEOF at the
// end of the stream, or another error.
using ByteSource = std::function<Result<size_t>(char* buf, size_t len)>;

// Reads messages from a blocking byte source. A parse failure consumes the
// failed message, so the next call starts at the next message. The end of the
// stream between messages is Error(ErrEOF); inside a message it is "unexpected
// EOF, missing terminator \";;\"". Any other read error is returned unchanged
// and the bytes read of that message are lost. Not safe for concurrent use.
class Parser {
 public:
  explicit Parser(ByteSource source, size_t bufferSize = 4096);
  // Reads with read(2), retrying on EINTR; does not own the descriptor.
  static Parser ForFd(int fd);

  Result<Command> ParseCommand();
  Result<Response> ParseResponse();
  // Discards bytes through the next ";;"; fails only with the read error.
  Result<> Resync();

 private:
  Result<std::string> readMessage();
  // Reads more bytes into the message buffer; false at the end of the stream.
  Result<bool> fill();

  ByteSource source_;
  std::vector<char> chunk_;
  MessageBuffer buffer_;
};

// Writes one whole message per call to the sink.
using ByteSink = std::function<Result<>(std::string_view)>;

// Emits messages; each call hands the whole message to the sink at once and
// returns the sink's error unchanged. Not safe for concurrent use: the owner
// serialises writes.
class Writer {
 public:
  explicit Writer(ByteSink sink);
  // Writes all of each message, retrying on EINTR and after partial writes;
  // on a socket it uses send() with MSG_NOSIGNAL so a closed peer gives
  // EPIPE instead of SIGPIPE. Does not own the descriptor.
  static Writer ForFd(int fd);

  Result<> WriteOK(std::string_view message);
  Result<> WriteErr(std::string_view code, std::string_view message);
  Result<> WritePong();
  Result<> WriteJSON(std::string_view data);
  Result<> WriteData(std::string_view data);
  Result<> WriteChunk(std::string_view data);
  Result<> WriteEnd();
  Result<> WriteCommand(std::string verb, std::vector<std::string> args, std::string data);
  Result<> WriteCommandWithSubVerb(std::string verb, std::string subVerb, std::vector<std::string> args,
                                   std::string data);
  Result<> WriteCommandWithData(std::string verb, std::vector<std::string> args,
                                std::optional<std::string> subVerb, std::string data);

 private:
  ByteSink sink_;
};

}  // namespace zelk::protocol
