/*
 * Test helpers that take over a resource and give it back on scope exit, plus a client that
 * exchanges raw requests for parsed responses over one connection. Log capture swaps the
 * descriptor of the whole process, so captures that overlap must end in reverse order. The
 * remaining helpers run a callback, either in a forked child or repeatedly until it holds.
 */
#include "internal/testing/testing.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/log.h"
#include "internal/daemon/socket.h"

namespace zelk::testing {

LogCapture::LogCapture() : fd_(::memfd_create("log", 0)) { previous_ = SetLogFd(fd_); }

LogCapture::~LogCapture() {
  // Restore the old descriptor before closing ours, or the log would briefly point at a closed
  // one.
  SetLogFd(previous_);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
  // pread leaves the file offset alone, so it stays at the end, where lseek put it.
  ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::vector<std::string> LogCapture::Lines(std::string_view tag) const {
  std::vector<std::string> out;
  std::string text = Text();
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (auto at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zt-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// parser_ reads from fd_, so fd_ must stay declared first.
WireClient::WireClient(Fd fd) : fd_(std::move(fd)), parser_(std::make_unique<protocol::Parser>(protocol::Parser::ForFd(fd_.get()))) {}

Result<WireClient> WireClient::Dial(const std::string& path) {
  auto fd = daemon::Connect(path);
  if (!fd) return Fail(fd.error());
  return WireClient(std::move(*fd));
}

Result<> WireClient::Send(std::string_view raw) {
  while (!raw.empty()) {
    // send may accept only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t n = ::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(ErrnoError(errno));
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<protocol::Response> WireClient::Read() { return parser_->ParseResponse(); }

Result<protocol::Response> WireClient::Call(std::string_view raw) {
  if (auto r = Send(raw); !r) return Fail(r.error());
  return Read();
}

bool WireClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Zero means end of stream; unread data makes this false.
  return ::recv(fd_.get(), &c, 1, MSG_DONTWAIT) == 0;
}

int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since without root the process could no longer change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelk::testing
