// Starting and stopping the real daemon executable (ZELK_BIN) on demand.
#include "internal/daemon/autostart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/socket.h"
#include "internal/daemon/test_support.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using testing::DaemonPid;
using testing::TempDir;
using testing::WaitUntil;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A line of /proc/PID/status, such as "SigIgn:\t0000000000000000".
std::string statusField(pid_t pid, std::string_view name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}

class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = testing::ZelkBin();
    if (bin.empty()) GTEST_SKIP() << "ZELK_BIN is not set to the zelk executable; run through ctest";
  }

  AutoStartConfig config() {
    AutoStartConfig c = DefaultAutoStartConfig();
    c.SocketPath = socket;
    c.DaemonPath = bin;
    return c;
  }

  std::string bin;
  TempDir dir;
  std::string socket = dir.file("d.sock");
  testing::DaemonReaper reaper{{socket}};
};

// With no daemon, EnsureDaemonRunning starts one detached from us (own
// process group, null standard streams, none of our descriptors, default
// signal dispositions) that outlives the call; StopDaemon stops it and the
// child is reaped.
TEST_F(AutoStartTest, EnsureDaemonRunningStartsDetachedDaemon) {
  // A descriptor without close-on-exec and an ignored signal must not reach
  // the daemon.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  std::string leakTarget = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leak[0])).string();
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &previous);

  EXPECT_FALSE(IsDaemonRunning(socket));
  auto start = std::chrono::steady_clock::now();
  auto client = EnsureDaemonRunning(config());
  ::sigaction(SIGHUP, &previous, nullptr);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE((*client)->IsConnected());
  ASSERT_TRUE((*client)->Ping());
  ASSERT_TRUE((*client)->Close());
  client->reset();

  pid_t pid = DaemonPid(socket);
  ASSERT_TRUE(alive(pid));
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(readFile(proc + "/cmdline"), bin + '\0' + "daemon" + '\0' + "start" + '\0' + "--socket" + '\0' + socket + '\0');
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec).string(), leakTarget) << entry.path();
  }
  unsigned long long ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGHUP - 1)), 0u) << "SIGHUP is ignored by the daemon";

  // The daemon outlived the call and its client.
  EXPECT_TRUE(IsDaemonRunning(socket));
  ASSERT_TRUE(StopDaemon(socket));
  EXPECT_TRUE(WaitUntil([&] { return !exists(socket); }));
  EXPECT_TRUE(WaitUntil([&] { return !alive(pid); })) << "the daemon was not reaped";
  EXPECT_FALSE(IsDaemonRunning(socket));
}

// An AutoStartClient is a Client whose Connect starts the daemon; a second
// EnsureDaemonRunning joins the same daemon instead of starting another.
TEST_F(AutoStartTest, AutoStartClientConnectsToOneDaemon) {
  auto c = NewAutoStartClient(config());
  ASSERT_TRUE(c->Connect());
  pid_t pid = DaemonPid(socket);
  auto other = EnsureDaemonRunning(config());
  ASSERT_TRUE(other) << other.error().Message();
  auto info = (*other)->Info();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ClientCount, 2);
  EXPECT_EQ(DaemonPid(socket), pid);
  ASSERT_TRUE(StopDaemon(socket));
  EXPECT_TRUE(WaitUntil([&] { return !exists(socket); }));
}

// StopDaemon with no daemon succeeds and starts nothing.
TEST_F(AutoStartTest, StopDaemonWithoutDaemon) {
  ASSERT_TRUE(StopDaemon(socket));
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(socket + ".pid"));
  EXPECT_FALSE(IsDaemonRunning(socket));
}

// Without DaemonPath the running executable is started, or the file beside
// it named like it plus "-daemon" when there is one.
TEST_F(AutoStartTest, PrefersDaemonSibling) {
  std::string self = dir.file("zelk");
  std::filesystem::create_symlink(bin, self);
  AutoStartConfig c = config();
  c.DaemonPath.clear();
  auto alone = DaemonExecutable(c, self);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, self);

  std::string argvFile = dir.file("argv");
  {
    std::ofstream script(self + "-daemon");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argvFile << "'\nexec '" << bin << "' \"$@\"\n";
  }
  // Only a regular executable file of ours (or root's) is trusted.
  std::filesystem::permissions(self + "-daemon", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(DaemonExecutable(c, self).value_or(""), self) << "not executable";
  std::filesystem::permissions(self + "-daemon", std::filesystem::perms::owner_all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((self + "-daemon").c_str(), 65534, 65534), 0);
    EXPECT_EQ(DaemonExecutable(c, self).value_or(""), self) << "owned by another user";
    ASSERT_EQ(::chown((self + "-daemon").c_str(), 0, 0), 0);
  }
  std::filesystem::create_directory(dir.file("zelk-dir-daemon"));
  EXPECT_EQ(DaemonExecutable(c, dir.file("zelk-dir")).value_or(""), dir.file("zelk-dir")) << "a directory";
  auto chosen = DaemonExecutable(c, self);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, self + "-daemon");
  c.DaemonPath = "/opt/elsewhere/zelk";
  EXPECT_EQ(DaemonExecutable(c, self).value_or(""), "/opt/elsewhere/zelk");

  c.DaemonPath.clear();
  auto pid = StartDaemonProcess(c, self);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return IsDaemonRunning(socket); }));
  EXPECT_EQ(readFile(argvFile), "daemon\nstart\n--socket\n" + socket + "\n");
  EXPECT_EQ(DaemonPid(socket), *pid) << "the script execs the daemon in the same process";
  ASSERT_TRUE(StopDaemon(socket));
  EXPECT_TRUE(WaitUntil([&] { return !exists(socket); }));
}

// A daemon that cannot start, or never answers, fails with the matching text.
TEST_F(AutoStartTest, StartFailures) {
  struct Case {
    std::string name;
    std::string daemonPath;
    std::chrono::milliseconds timeout;
    int maxRetries;
    std::string message;
  };
  const Case cases[] = {
      {"missing executable", dir.file("no-such-zelk"), 5000ms, 50,
       "failed to start daemon: failed to start daemon process: no such file or directory"},
      {"never listens, deadline", "/bin/true", 250ms, 50, "timeout waiting for daemon to start"},
      {"never listens, retries", "/bin/true", 5000ms, 2, "max retries exceeded waiting for daemon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AutoStartConfig c = config();
    c.DaemonPath = tc.daemonPath;
    c.StartTimeout = tc.timeout;
    c.MaxRetries = tc.maxRetries;
    auto start = std::chrono::steady_clock::now();
    auto client = EnsureDaemonRunning(c);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), tc.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace zelk::daemon
