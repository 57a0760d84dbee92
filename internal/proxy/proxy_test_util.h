// Test fixtures for the proxy: a small blocking HTTP target with a handler
// per test, and a blocking HTTP client that speaks raw HTTP/1.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::proxy::testing {

// A request as the target saw it.
struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    auto key = "\r\n" + name + ": ";
    auto pos = head.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
};

inline int listenLoopback(int port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int portOfFd(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads one request (head and Content-Length body); false at end of input.
inline bool readRequest(int fd, std::string& pending, SeenRequest& out) {
  char buf[16384];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  out.head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  size_t length = 0;
  for (std::string key : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    if (auto pos = out.head.find(key); pos != std::string::npos) length = std::stoul(out.head.substr(pos + key.size()));
  }
  while (pending.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  out.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An HTTP target on loopback. The handler gets each request and returns the
// whole raw response; it may block (on a Gate) to be slow. A response ending
// in kHangUp is sent without it and the connection closed; one ending in
// kStall is sent without it and the connection then held, silent, until the
// proxy closes it or the target ends.
inline constexpr std::string_view kHangUp = "\n<hang up>";
inline constexpr std::string_view kStall = "\n<stall>";

// Holds target handlers back until the test opens it. Open it before the
// Target ends (an OpenOnExit declared after the Target does).
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Target {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  explicit Target(Handler handler) : handler_(std::move(handler)) {
    fd_ = listenLoopback();
    port_ = portOfFd(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static std::string Response(int status, const std::string& contentType, const std::string& body,
                              const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        std::string pending;
        SeenRequest req;
        while (readRequest(c, pending, req)) {
          {
            std::lock_guard l(mu_);
            seen_.push_back(req);
          }
          std::string response = handler_(req);
          if (response.ends_with(kHangUp)) {
            writeAll(c, std::string_view(response).substr(0, response.size() - kHangUp.size()));
            break;
          }
          if (response.ends_with(kStall)) {
            writeAll(c, std::string_view(response).substr(0, response.size() - kStall.size()));
            char byte;
            while (::read(c, &byte, 1) > 0) {
            }
            break;
          }
          writeAll(c, response);
        }
        ::close(c);
      });
    }
  }
  Handler handler_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A connection to the proxy, or -1. Reads give up after 30 s, so a proxy
// that never answers fails the test instead of hanging it.
inline int Dial(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one response framed by Content-Length (status 0 when the
// connection ended first); pending keeps what came after it.
inline Reply ReadResponse(int fd, std::string& pending) {
  Reply reply;
  char buf[16384];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return reply;
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, end + 2);
  size_t length = 0;
  if (auto pos = head.find("\r\nContent-Length: "); pos != std::string::npos) length = std::stoul(head.substr(pos + 18));
  while (pending.size() < end + 4 + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return reply;
    pending.append(buf, static_cast<size_t>(n));
  }
  reply.head = head;
  reply.body = pending.substr(end + 4, length);
  reply.status = std::atoi(head.c_str() + 9);
  pending.erase(0, end + 4 + length);
  return reply;
}

// One request on a fresh connection; reads until the server closes.
inline Reply Fetch(int port, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& extraHeaders = "") {
  Reply reply;
  int fd = Dial(port);
  if (fd < 0) return reply;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  writeAll(fd, req);
  std::string all;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

}  // namespace zelk::proxy::testing
