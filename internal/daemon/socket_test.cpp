// The socket manager's clean-up rules and the client-side probes, with real
// sockets and real processes.
#include "internal/daemon/socket.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/daemon/daemon.h"
#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Run as a child of these tests with ZELK_TEST_FAKE_DAEMON set, the test
// executable only waits to be killed: a process that runs "our executable"
// with whatever arguments a test gives it.
const bool kFakeDaemon = [] {
  if (std::getenv("ZELK_TEST_FAKE_DAEMON") == nullptr) return false;
  for (;;) ::pause();
}();

// The arguments of a process's command line after the program name.
std::string argsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = all.find('\0');
  return at == std::string::npos ? std::string() : all.substr(at + 1);
}

// A child running with the given words as its arguments, in a process group
// of its own; the group is killed and the child reaped on destruction. By
// default the child is this test executable (our own program, as far as the
// daemon's checks can tell); with kShell it is `sh -c 'sleep 60; :' WORDS`,
// another program whose command line merely names the same words.
class FakeProcess {
 public:
  enum Program { kSelf, kShell };
  explicit FakeProcess(std::vector<std::string> words, Program program = kSelf) {
    std::vector<std::string> argv;
    if (program == kShell) {
      argv = {"sh", "-c", "sleep 60; :"};
    } else {
      argv = {"fake-daemon"};
    }
    argv.insert(argv.end(), words.begin(), words.end());
    std::string want;
    for (size_t i = 1; i < argv.size(); ++i) want += argv[i] + '\0';
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      if (program == kShell) {
        ::execvp("sh", raw.data());
      } else {
        ::setenv("ZELK_TEST_FAKE_DAEMON", "1", 1);
        ::execv("/proc/self/exe", raw.data());
      }
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // in both processes, so the group exists whichever runs first
    // Wait until the exec has happened and the command line is visible.
    testing::WaitUntil([&] { return argsOf(pid_) == want; });
  }
  ~FakeProcess() {
    // The whole group: the shell's sleep must not outlive the test.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The signal that ended the process, once it has ended (0 while running).
  int killedBy() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A socket file with nobody listening behind it.
void makeDeadSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFd(-1); }
  void TearDown() override { SetLogFd(2); }
  TempDir dir;
  std::string path = dir.file("s.sock");
};

// The default path follows XDG_RUNTIME_DIR, else names the user id in
// TMPDIR, else in /tmp.
TEST_F(SocketTest, DefaultSocketPath) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  const char* savedTmp = std::getenv("TMPDIR");
  std::string keepTmp = savedTmp ? savedTmp : "";
  ::unsetenv("TMPDIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(DefaultSocketPath(), "/run/user/1000/korvane-mcp.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(DefaultSocketPath(), "/tmp/korvane-mcp-" + std::to_string(::geteuid()) + ".sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultSocketPath(), "/tmp/korvane-mcp-" + std::to_string(::geteuid()) + ".sock");
  ::setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(DefaultSocketPath(), "/var/tmp/korvane-mcp-" + std::to_string(::geteuid()) + ".sock");
  savedTmp ? ::setenv("TMPDIR", keepTmp.c_str(), 1) : ::unsetenv("TMPDIR");
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

// Every ownership rule uses the effective user id, the one that owns the
// files and sockets we create: a set-user-id run names its own socket.
TEST_F(SocketTest, DefaultSocketPathNamesEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the effective user id";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    if (::seteuid(65534) != 0) ::_exit(2);
    ::_exit(DefaultSocketPath() == "/tmp/korvane-mcp-65534.sock" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A leftover socket with no listener is removed and the path reused; the
// socket directory is created when missing.
TEST_F(SocketTest, StaleSocketIsReplaced) {
  makeDeadSocket(path);
  SocketManager mgr({path, 0});
  auto fd = mgr.Listen();
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_TRUE(IsRunning(path));
  ASSERT_TRUE(mgr.Close());
  EXPECT_FALSE(exists(path));

  SocketManager nested({dir.file("a/b/s.sock"), 0});
  ASSERT_TRUE(nested.Listen());
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A regular file at the socket path is never removed.
TEST_F(SocketTest, RegularFileIsKept) {
  writeFile(path, "precious");
  SocketManager mgr({path, 0});
  auto fd = mgr.Listen();
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "failed to cleanup stale socket: path exists but is not a socket: " + path);
  EXPECT_TRUE(exists(path));
}

// A PID file naming a process that is no daemon of ours: the file goes,
// the process lives.
TEST_F(SocketTest, PidFileOfOtherProgramIsDropped) {
  FakeProcess other({});
  writeFile(path + ".pid", std::to_string(other.pid()));
  SocketManager mgr({path, 0});
  ASSERT_TRUE(mgr.Listen());
  EXPECT_EQ(other.killedBy(), 0);
  std::ifstream pid(path + ".pid");
  std::string content;
  pid >> content;
  EXPECT_EQ(content, std::to_string(::getpid()));
}

// A live daemon that does not answer on its socket is killed before the new
// one takes the path; garbage in the PID file is just removed.
TEST_F(SocketTest, HungDaemonIsKilled) {
  ASSERT_FALSE(kFakeDaemon);
  FakeProcess hung({"daemon", "start", "--socket", path});
  makeDeadSocket(path);
  writeFile(path + ".pid", std::to_string(hung.pid()));
  SocketManager mgr({path, 0});
  ASSERT_TRUE(mgr.Listen());
  EXPECT_TRUE(testing::WaitUntil([&] { return hung.killedBy() == SIGKILL; }));

  TempDir other;
  writeFile(other.file("s.sock.pid"), "not a number\n");
  SocketManager junk({other.file("s.sock"), 0});
  ASSERT_TRUE(junk.Listen());
}

// Zombie clean-up kills only daemons of this socket that do not answer.
TEST_F(SocketTest, CleanupZombieDaemons) {
  FakeProcess zombie({"daemon", "start", "--socket", path});
  FakeProcess elsewhere({"daemon", "start", "--socket", dir.file("other.sock")});
  FakeProcess longer({"daemon", "start", "--socket", path + "2"});
  EXPECT_EQ(CleanupZombieDaemons(path), 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return zombie.killedBy() == SIGKILL; }));
  EXPECT_EQ(elsewhere.killedBy(), 0);
  EXPECT_EQ(longer.killedBy(), 0);

  // One that answers on the socket is left alone.
  FakeProcess alive({"daemon", "start", "--socket", path});
  SocketManager mgr({path, 0});
  auto listener = mgr.Listen();
  ASSERT_TRUE(listener);
  EXPECT_EQ(CleanupZombieDaemons(path), 0);
  EXPECT_EQ(alive.killedBy(), 0);
}

// Only our own executable started as "daemon start" for this very socket is
// taken for a daemon: another program of ours whose command line names the
// same words (an editor, a shell running a script about daemons) is never
// signalled by the clean-ups.
TEST_F(SocketTest, DaemonIsIdentifiedByExecutableAndSocket) {
  struct Case {
    std::vector<std::string> words;
    FakeProcess::Program program;
    bool daemon;
  };
  std::string other = dir.file("other.sock");
  const std::vector<Case> cases = {
      {{"daemon", "start", "--socket", path}, FakeProcess::kSelf, true},
      {{"--socket", path, "daemon", "start"}, FakeProcess::kSelf, true},
      {{"daemon", "start", "--socket=" + path}, FakeProcess::kSelf, true},
      {{"daemon", "start", "--socket", path}, FakeProcess::kShell, false},
      {{"daemon", "start", "--socket", other}, FakeProcess::kSelf, false},
      {{"daemon", "start", "--socket", path + "2"}, FakeProcess::kSelf, false},
      {{"daemon", "stop", "--socket", path}, FakeProcess::kSelf, false},
      {{"start", "daemon", "--socket", path, "extra"}, FakeProcess::kSelf, false},
      {{"edit", "daemon-start-notes", path}, FakeProcess::kSelf, false},
  };
  for (const auto& tc : cases) {
    std::string words;
    for (const auto& w : tc.words) words += w + " ";
    SCOPED_TRACE(words + (tc.program == FakeProcess::kShell ? "(shell)" : "(ours)"));
    FakeProcess p(tc.words, tc.program);
    EXPECT_EQ(IsDaemonProcess(p.pid(), path), tc.daemon);
    EXPECT_EQ(CleanupZombieDaemons(path), tc.daemon ? 1 : 0);
    if (tc.daemon) {
      EXPECT_TRUE(testing::WaitUntil([&] { return p.killedBy() == SIGKILL; }));
    } else {
      EXPECT_EQ(p.killedBy(), 0);
    }
  }
  // Without --socket, a daemon serves the default path.
  FakeProcess plain({"daemon", "start"});
  EXPECT_TRUE(IsDaemonProcess(plain.pid(), DefaultSocketPath()));
  EXPECT_FALSE(IsDaemonProcess(plain.pid(), path));
}

// Connect tells a missing daemon apart from other failures.
TEST_F(SocketTest, ConnectErrors) {
  auto missing = Connect(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrSocketNotFound));
  makeDeadSocket(path);
  auto refused = Connect(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSocketNotFound));
  EXPECT_FALSE(IsRunning(path));
  auto tooLong = Connect("/tmp/" + std::string(200, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Message().starts_with("failed to connect: ")) << tooLong.error().Message();
}

// Another user's connection is closed without a reply, and a client refuses
// a socket served by another user.
TEST_F(SocketTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ::chmod(dir.path().c_str(), 0777);

  DaemonConfig cfg;
  cfg.SocketPath = path;
  auto d = New(cfg);
  ASSERT_TRUE(d->Start());
  ::chmod(path.c_str(), 0666);  // let the other user reach the accept check
  int status = zelk::testing::RunAsNobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    ::send(fd, "PING;;", 6, MSG_NOSIGNAL);
    char buf[16];
    // Closed without a reply: end of stream, or a reset since our PING was
    // never read.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);

  // A socket served by "nobody": our client refuses it.
  std::string foreign = dir.file("foreign.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t server = ::fork();
  if (server == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, foreign.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  auto r = Connect(foreign);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("runs as user id 65534"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(IsRunning(foreign));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zelk::daemon
