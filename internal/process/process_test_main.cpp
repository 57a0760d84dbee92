// The test binary's entry point: GoogleTest, or one of the helper programs
// that the tests start as children.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/process/process_test_util.h"

namespace zelk::process::testing {

namespace {

[[noreturn]] void waitForever() {
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Exits with 1 when the port is taken and 2 on another bind error; otherwise it runs until killed.
// Port 0 lets the kernel choose a free one.
int serve(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRINUSE) {
      // Worded so that DetectPortConflict finds the port: for 3000 the text ends in ":::3000".
      fprintf(stderr, "Error: listen EADDRINUSE: address already in use :::%d\n", port);
      return 1;
    }
    perror("bind");
    return 2;
  }
  // Listening comes before the announcement, so a test that has read the line can connect at once.
  listen(fd, 16);
  socklen_t len = sizeof addr;
  // Replaces a requested port 0 with the port really bound.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  printf("listening on %d\n", ntohs(addr.sin_port));
  // Output to a pipe is fully buffered and this process never exits normally, so without the flush
  // the parent would wait in vain.
  fflush(stdout);
  waitForever();
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("connect");
    return 2;
  }
  printf("connected\n");
  fflush(stdout);
  waitForever();
}

// "pid (comm) S ppid pgrp ...": the fields after the command name.
std::optional<std::vector<std::string>> statFields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  // Skips ") ", so "7 (a b) S 1 7" gives S, 1, 7.
  std::string rest = line.substr(close + 2), f;
  for (char c : rest) {
    if (c == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += c;
    }
  }
  fields.push_back(f);
  // Callers index [0] to [2] unchecked and rely on this.
  if (fields.size() < 3) return std::nullopt;
  return fields;  // [0] state, [1] ppid, [2] pgrp
}

// A process may end between the listing and the read of its stat file; statFields then gives
// nothing and the entry is skipped.
template <typename Fn>
std::vector<int> scanProcesses(Fn match) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = statFields(name);
    if (f && match(*f)) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

const std::string& SelfExe() {
  static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
  return path;
}

// argv starts after "--helper", so argv[0] is the helper's name: "--helper serve 3000" arrives
// with argc 2.
int RunHelper(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[0]) == "serve") return serve(std::atoi(argv[1]));
  if (argc >= 2 && std::string_view(argv[0]) == "connect") return connectTo(std::atoi(argv[1]));
  fprintf(stderr, "unknown helper\n");
  return 2;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Zombies are left out: they have ended but keep their group until reaped.
std::vector<int> LiveGroupMembers(int pgid) {
  auto want = std::to_string(pgid);
  return scanProcesses([&](const std::vector<std::string>& f) { return f[2] == want && f[0] != "Z"; });
}

// Finds direct children that have ended but were never waited for.
std::vector<int> ZombieChildren() {
  auto self = std::to_string(getpid());
  return scanProcesses([&](const std::vector<std::string>& f) { return f[1] == self && f[0] == "Z"; });
}

// kill(pid, 0) would not do here, as it also succeeds for a zombie.
bool IsAlive(int pid) {
  auto f = statFields(std::to_string(pid));
  return f && (*f)[0] != "Z";
}

int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

TempDir::TempDir() {
  // mkdtemp writes the final name into its argument, so this must be a writable array.
  char tmpl[] = "/tmp/zp-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. An unset variable leaves
  // old_ empty, so the destructor unsets it again.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace zelk::process::testing

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a child started as a helper runs no tests.
  if (argc >= 2 && std::string_view(argv[1]) == "--helper") {
    return zelk::process::testing::RunHelper(argc - 2, argv + 2);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
