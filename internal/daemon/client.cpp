#include "internal/daemon/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/text.h"
#include "internal/daemon/socket.h"

namespace zelk::daemon {
namespace {

Error serverError(const protocol::Response& resp) {
  return Wrap(fmt::format("%w: [{}] {}", resp.Code, resp.Message), Error(ErrServerError));
}

Error invalidWord(std::string_view word, std::string_view why) {
  return Error(ErrInvalidArgument, fmt::format("invalid argument {}: {}", Quote(word), why));
}

Result<> checkWords(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (auto r = CheckWord(w); !r) return r;
  }
  return {};
}

// Compact JSON of a payload. Text that is not valid UTF-8 cannot be encoded;
// it is refused rather than silently altered.
template <typename J>
Result<std::string> dumpJSON(const J& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<JSONDict> decodeDict(const std::string& data) {
  JSONDict j;
  try {
    j = JSONDict::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap("failed to unmarshal result: %w", Error(e.what())));
  }
  if (j.is_null()) return JSONDict::object();
  if (!j.is_object()) {
    return Fail(Wrap("failed to unmarshal result: %w", Errorf("json: cannot unmarshal {} into a dictionary", j.type_name())));
  }
  return j;
}

}  // namespace

Result<> CheckWord(std::string_view word) {
  if (word.empty()) return Fail(invalidWord(word, "is empty"));
  auto fields = protocol::SplitFields(word);
  if (fields.size() != 1 || fields.front().size() != word.size()) return Fail(invalidWord(word, "contains white space"));
  if (word.find(protocol::kTerminator) != std::string_view::npos) {
    return Fail(invalidWord(word, fmt::format("contains {}", Quote(protocol::kTerminator))));
  }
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

Client::Client(std::vector<ClientOption> options) : socketPath_(DefaultSocketPath()) {
  for (const auto& option : options) option(*this);
}

Client::~Client() { (void)Close(); }

std::unique_ptr<Client> NewClient(std::vector<ClientOption> options) {
  return std::make_unique<Client>(std::move(options));
}

Result<> Client::Connect() {
  std::lock_guard lock(mu_);
  if (IsConnected()) return {};
  auto fd = daemon::Connect(socketPath_);
  if (!fd) return Fail(fd.error());
  std::lock_guard guard(connMu_);
  conn_ = std::move(*fd);
  parser_ = std::make_unique<protocol::Parser>(protocol::Parser::ForFd(conn_.get()));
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
  std::lock_guard lock(mu_);
  std::lock_guard guard(connMu_);
  if (!conn_) return {};
  parser_.reset();
  writer_.reset();
  if (::close(conn_.release()) != 0) return Fail(ErrnoError(errno));
  return {};
}

bool Client::IsConnected() const {
  std::lock_guard guard(connMu_);
  return conn_.valid();
}

Result<std::string> Client::sendCommand(std::string verb, std::vector<std::string> args,
                                        std::optional<std::string> subVerb, std::string data) {
  if (auto r = checkWords(args); !r) return Fail(r.error());
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(Error(ErrNotConnected));
  if (auto r = writer_->WriteCommandWithData(std::move(verb), std::move(args), std::move(subVerb), std::move(data)); !r) {
    return Fail(Wrap("failed to send command: %w", r.error()));
  }
  auto resp = parser_->ParseResponse();
  if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
  if (resp->Type == protocol::kResponseErr) return Fail(serverError(*resp));
  if (resp->Type == protocol::kResponseJSON) return std::move(resp->Data);
  return Fail("expected JSON response, got {}", resp->Type);
}

Result<std::string> Client::sendCommandChunked(std::string verb, std::vector<std::string> args,
                                               std::optional<std::string> subVerb, std::string data) {
  if (auto r = checkWords(args); !r) return Fail(r.error());
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(Error(ErrNotConnected));
  if (auto r = writer_->WriteCommandWithData(std::move(verb), std::move(args), std::move(subVerb), std::move(data)); !r) {
    return Fail(Wrap("failed to send command: %w", r.error()));
  }
  std::string gathered;
  for (;;) {
    auto resp = parser_->ParseResponse();
    if (!resp) {
      if (Is(resp.error(), ErrEOF)) return gathered;
      return Fail(Wrap("failed to read response: %w", resp.error()));
    }
    if (resp->Type == protocol::kResponseChunk) {
      gathered += resp->Data;
    } else if (resp->Type == protocol::kResponseEnd) {
      return gathered;
    } else if (resp->Type == protocol::kResponseErr) {
      return Fail(serverError(*resp));
    } else {
      return Fail("unexpected response type: {}", resp->Type);
    }
  }
}

Result<> Client::sendCommandOK(std::string verb, std::vector<std::string> args) {
  if (auto r = checkWords(args); !r) return r;
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(Error(ErrNotConnected));
  if (auto r = writer_->WriteCommand(std::move(verb), std::move(args), {}); !r) {
    return Fail(Wrap("failed to send command: %w", r.error()));
  }
  auto resp = parser_->ParseResponse();
  if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
  if (resp->Type == protocol::kResponseErr) return Fail(serverError(*resp));
  return {};
}

Result<JSONDict> Client::sendForDict(std::string verb, std::vector<std::string> args, std::string data) {
  auto reply = sendCommand(std::move(verb), std::move(args), std::nullopt, std::move(data));
  if (!reply) return Fail(reply.error());
  return decodeDict(*reply);
}

Result<> Client::Ping() {
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(Error(ErrNotConnected));
  if (auto r = writer_->WriteCommand(std::string(protocol::kVerbPing), {}, {}); !r) {
    return Fail(Wrap("failed to send ping: %w", r.error()));
  }
  auto resp = parser_->ParseResponse();
  if (!resp) return Fail(Wrap("failed to read pong: %w", resp.error()));
  if (resp->Type != protocol::kResponsePong) return Fail("expected PONG, got {}", resp->Type);
  return {};
}

Result<DaemonInfo> Client::Info() {
  auto reply = sendCommand(std::string(protocol::kVerbInfo), {}, std::nullopt, {});
  if (!reply) return Fail(reply.error());
  auto info = DecodeJSON<DaemonInfo>(*reply);
  if (!info) return Fail(Wrap("failed to unmarshal info: %w", info.error()));
  return std::move(*info);
}

Result<> Client::Shutdown() {
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(Error(ErrNotConnected));
  if (auto r = writer_->WriteCommand(std::string(protocol::kVerbShutdown), {}, {}); !r) {
    return Fail(Wrap("failed to send shutdown: %w", r.error()));
  }
  auto resp = parser_->ParseResponse();
  if (!resp) return Fail(Wrap("failed to read response: %w", resp.error()));
  if (resp->Type == protocol::kResponseErr) {
    return Fail(Wrap(fmt::format("%w: {}", resp->Message), Error(ErrServerError)));
  }
  return {};
}

Result<JSONDict> Client::Detect(const std::string& path) {
  std::vector<std::string> args;
  if (!path.empty() && path != ".") args.push_back(path);
  return sendForDict(std::string(protocol::kVerbDetect), std::move(args));
}

Result<JSONDict> Client::Run(const protocol::RunConfig& config) {
  auto data = dumpJSON(ToJson(config));
  if (!data) return Fail(Wrap("failed to marshal config: %w", data.error()));
  return sendForDict(std::string(protocol::kVerbRunJSON), {}, std::move(*data));
}

Result<JSONDict> Client::ProcStatus(const std::string& processID) {
  return sendForDict(std::string(protocol::kVerbProc), {std::string(protocol::kSubVerbStatus), processID});
}

Result<std::string> Client::ProcOutput(const std::string& processID, const protocol::OutputFilter& filter) {
  std::vector<std::string> args{std::string(protocol::kSubVerbOutput), processID};
  if (!filter.Stream.empty() && filter.Stream != "combined") args.push_back("stream=" + filter.Stream);
  if (filter.Tail > 0) args.push_back(fmt::format("tail={}", filter.Tail));
  if (filter.Head > 0) args.push_back(fmt::format("head={}", filter.Head));
  if (!filter.Grep.empty()) args.push_back("grep=" + filter.Grep);
  if (filter.GrepV) args.push_back("grep_v");
  return sendCommandChunked(std::string(protocol::kVerbProc), std::move(args), std::nullopt, {});
}

Result<JSONDict> Client::ProcStop(const std::string& processID, bool force) {
  std::vector<std::string> args{std::string(protocol::kSubVerbStop), processID};
  if (force) args.push_back("force");
  return sendForDict(std::string(protocol::kVerbProc), std::move(args));
}

namespace {

// The filter travels only when it says something; without data the daemon
// applies its default (the directory ".").
Result<std::string> directoryFilterData(const protocol::DirectoryFilter& filter) {
  if (filter.Directory.empty() && !filter.Global) return std::string();
  auto data = dumpJSON(ToJson(filter));
  if (!data) return Fail(Wrap("failed to marshal directory filter: %w", data.error()));
  return data;
}

}  // namespace

Result<JSONDict> Client::ProcList(const protocol::DirectoryFilter& filter) {
  auto data = directoryFilterData(filter);
  if (!data) return Fail(data.error());
  return sendForDict(std::string(protocol::kVerbProc), {std::string(protocol::kSubVerbList)}, std::move(*data));
}

Result<JSONDict> Client::ProcCleanupPort(int port) {
  return sendForDict(std::string(protocol::kVerbProc),
                     {std::string(protocol::kSubVerbCleanupPort), std::to_string(port)});
}

Result<JSONDict> Client::ProxyStart(const std::string& id, const std::string& targetURL, int port,
                                    int64_t maxLogSize, const std::string& path) {
  std::vector<std::string> args{std::string(protocol::kSubVerbStart), id, targetURL, std::to_string(port)};
  if (maxLogSize > 0) args.push_back(std::to_string(maxLogSize));
  auto data = dumpJSON(nlohmann::ordered_json{{"path", path}});
  if (!data) return Fail(Wrap("failed to marshal path: %w", data.error()));
  return sendForDict(std::string(protocol::kVerbProxy), std::move(args), std::move(*data));
}

Result<> Client::ProxyStop(const std::string& id) {
  return sendCommandOK(std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbStop), id});
}

Result<JSONDict> Client::ProxyStatus(const std::string& id) {
  return sendForDict(std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbStatus), id});
}

Result<JSONDict> Client::ProxyList(const protocol::DirectoryFilter& filter) {
  auto data = directoryFilterData(filter);
  if (!data) return Fail(data.error());
  return sendForDict(std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbList)}, std::move(*data));
}

Result<JSONDict> Client::ProxyExec(const std::string& id, const std::string& code) {
  return sendForDict(std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbExec), id}, code);
}

Result<JSONDict> Client::ProxyToast(const std::string& id, const protocol::ToastConfig& config) {
  auto data = dumpJSON(ToJson(config));
  if (!data) return Fail(Wrap("failed to marshal toast config: %w", data.error()));
  return sendForDict(std::string(protocol::kVerbProxy), {std::string(protocol::kSubVerbToast), id}, std::move(*data));
}

Result<JSONDict> Client::ProxyLogQuery(const std::string& proxyID, const protocol::LogQueryFilter& filter) {
  auto data = dumpJSON(ToJson(filter));
  if (!data) return Fail(Wrap("failed to marshal filter: %w", data.error()));
  return sendForDict(std::string(protocol::kVerbProxyLog), {std::string(protocol::kSubVerbQuery), proxyID},
                     std::move(*data));
}

Result<> Client::ProxyLogClear(const std::string& proxyID) {
  return sendCommandOK(std::string(protocol::kVerbProxyLog), {std::string(protocol::kSubVerbClear), proxyID});
}

Result<JSONDict> Client::ProxyLogStats(const std::string& proxyID) {
  return sendForDict(std::string(protocol::kVerbProxyLog), {std::string(protocol::kSubVerbStats), proxyID});
}

Result<JSONDict> Client::CurrentPageList(const std::string& proxyID) {
  return sendForDict(std::string(protocol::kVerbCurrentPage), {std::string(protocol::kSubVerbList), proxyID});
}

Result<JSONDict> Client::CurrentPageGet(const std::string& proxyID, const std::string& sessionID) {
  return sendForDict(std::string(protocol::kVerbCurrentPage),
                     {std::string(protocol::kSubVerbGet), proxyID, sessionID});
}

Result<> Client::CurrentPageClear(const std::string& proxyID) {
  return sendCommandOK(std::string(protocol::kVerbCurrentPage), {std::string(protocol::kSubVerbClear), proxyID});
}

Result<JSONDict> Client::OverlaySet(const std::string& endpoint) {
  return sendForDict(std::string(protocol::kVerbOverlay), {std::string(protocol::kSubVerbSet), endpoint});
}

Result<> Client::OverlayClear() {
  return sendCommandOK(std::string(protocol::kVerbOverlay), {std::string(protocol::kSubVerbClear)});
}

Result<> Client::BroadcastActivity(bool active, const std::vector<std::string>& proxyIDs) {
  std::vector<std::string> args{std::string(protocol::kSubVerbActivity), active ? "true" : "false"};
  args.insert(args.end(), proxyIDs.begin(), proxyIDs.end());
  auto reply = sendCommand(std::string(protocol::kVerbOverlay), std::move(args), std::nullopt, {});
  if (!reply) return Fail(reply.error());
  return {};
}

}  // namespace zelk::daemon
