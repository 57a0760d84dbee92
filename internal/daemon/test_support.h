// For the client tests only. FakeServer is a scripted peer on a Unix socket
// that records every message it receives and answers each with the bytes a
// function chooses; it stands in for the daemon where the exact bytes on the
// wire matter or where the daemon's handlers cannot produce the reply wanted.
// The rest finds the real executable (ZELK_BIN) and kills the daemons that a
// test started, through their PID files, whatever the test's outcome.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/protocol/protocol.h"

namespace zelk::testing {

class FakeServer {
 public:
  struct Answer {
    std::string bytes;   // sent as is; empty sends nothing
    bool close = false;  // then close the connection
  };
  // conn numbers the accepted connections from 1; message is without ";;".
  using Script = std::function<Answer(int conn, const std::string& message)>;

  FakeServer(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_.get(), 16) == 0;
    int p[2];
    ok_ = ok_ && ::pipe2(p, O_CLOEXEC) == 0;
    if (!ok_) return;
    wakeRead_.reset(p[0]);
    wakeWrite_.reset(p[1]);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() { Stop(); }

  bool ok() const { return ok_; }
  // Stops listening, closes every connection and removes the socket file.
  void Stop() {
    if (thread_.joinable()) {
      (void)!::write(wakeWrite_.get(), "x", 1);
      thread_.join();
    }
    listener_.Close();
    conns_.clear();
    ::unlink(path_.c_str());
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void ClearMessages() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  int Accepted() const { return accepted_.load(); }

 private:
  struct Conn {
    Fd fd;
    int number = 0;
    protocol::MessageBuffer buffer;
  };

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      std::vector<int> order;
      for (auto& [fd, conn] : conns_) {
        fds.push_back({fd, POLLIN, 0});
        order.push_back(fd);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_[fd] = Conn{Fd(fd), accepted_.fetch_add(1) + 1, {}};
      }
      for (size_t i = 0; i < order.size(); ++i) {
        if (fds[i + 2].revents) serve(order[i]);
      }
    }
  }

  void serve(int fd) {
    Conn& conn = conns_.at(fd);
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      conns_.erase(fd);
      return;
    }
    conn.buffer.Append(std::string_view(buf, static_cast<size_t>(n)));
    while (auto message = conn.buffer.Next()) {
      {
        std::lock_guard lock(mu_);
        messages_.push_back(*message);
      }
      Answer answer = script_(conn.number, *message);
      if (!answer.bytes.empty()) (void)!::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
      if (answer.close) {
        conns_.erase(fd);
        return;
      }
    }
  }

  std::string path_;
  Script script_;
  bool ok_ = false;
  Fd listener_;
  Fd wakeRead_;
  Fd wakeWrite_;
  std::map<int, Conn> conns_;  // touched only by the serving thread once it runs
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The daemon executable under test, or "" when ZELK_BIN is unset or names
// no executable file.
inline std::string ZelkBin() {
  const char* bin = std::getenv("ZELK_BIN");
  if (!bin || !*bin || ::access(bin, X_OK) != 0) return {};
  return bin;
}

// The process id in the PID file beside the socket, or 0.
inline pid_t DaemonPid(const std::string& socketPath) {
  std::ifstream in(socketPath + ".pid");
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

// Kills the daemon named by the socket's PID file when it is one of ours.
inline void KillDaemon(const std::string& socketPath) {
  pid_t pid = DaemonPid(socketPath);
  struct stat st{};
  if (pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
    ::kill(pid, SIGKILL);
  }
}

// Kills, at the end of a scope, every daemon started on these socket paths.
class DaemonReaper {
 public:
  explicit DaemonReaper(std::vector<std::string> sockets) : sockets_(std::move(sockets)) {}
  ~DaemonReaper() {
    for (const auto& s : sockets_) KillDaemon(s);
  }

 private:
  std::vector<std::string> sockets_;
};

}  // namespace zelk::testing
