// Helpers for tests: short temporary directories (Unix socket paths are
// limited to 108 bytes), a blocking wire-protocol client, and waiting for a
// condition instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/protocol/protocol.h"

namespace zelk::testing {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Collects what the process log gets while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  // The lines that hold tag, from the tag on (without the time prefix).
  std::vector<std::string> Lines(std::string_view tag) const;

 private:
  int fd_;
  int previous_;
};

// One connection speaking the wire protocol, for tests.
class WireClient {
 public:
  explicit WireClient(Fd fd);
  static Result<WireClient> Dial(const std::string& path);

  Result<> Send(std::string_view raw);
  Result<protocol::Response> Read();
  // Sends raw bytes and reads one response.
  Result<protocol::Response> Call(std::string_view raw);
  // True when the peer closed the connection (reads end of stream) within
  // the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::unique_ptr<protocol::Parser> parser_;
};

// The unprivileged user the tests switch to for a second user ("nobody").
inline constexpr unsigned kNobody = 65534;

// Runs fn in a forked child that has switched to kNobody (which needs
// root: see geteuid) and returns fn's result as the child's exit status
// (one byte); 255 when the switch failed, -1 when the child did not exit.
int RunAsNobody(const std::function<int()>& fn);

// Polls the condition every 10 ms until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zelk::testing
