#include "internal/process/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace zelk::process {
namespace {

// Everything the child prints, until its side of the terminal closes.
std::string readAll(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the slave side is closed
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The child runs on the terminal, as the leader of its own session, with the
// window size set before it started.
TEST(Pty, SessionTerminalAndSize) {
  PtyConfig c;
  c.Command = "sh";
  c.Args = {"-c", "stty size; [ -t 0 ] && echo in-tty; ps -o sid= -p $$; echo pid $$; exit 7"};
  c.Rows = 33;
  c.Cols = 121;
  auto p = StartPty(c);
  ASSERT_TRUE(p) << p.error().Message();
  std::string out = readAll(p->Master());
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 7);
  EXPECT_EQ(st->Text(), "exit status 7");
  EXPECT_NE(out.find("33 121"), std::string::npos) << out;
  EXPECT_NE(out.find("in-tty"), std::string::npos) << out;
  std::string pid = std::to_string(p->Pid());
  EXPECT_NE(out.find(pid + "\r\npid " + pid), std::string::npos) << out;  // session id == its pid
}

// Standard input from a descriptor of the caller's; the terminal still
// carries the output.
TEST(Pty, StdinFromPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PtyConfig c;
  c.Command = "sh";
  c.Args = {"-c", "[ -t 0 ] || echo not-tty; cat"};
  c.StdinFd = fds[0];
  auto p = StartPty(c);
  ::close(fds[0]);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
  ::close(fds[1]);
  std::string out = readAll(p->Master());
  ASSERT_TRUE(p->Wait());
  EXPECT_EQ(out, "not-tty\r\npiped\r\n");
}

// A signal reaches the whole group, helpers included; a program that cannot
// be run is an error, not an exit status.
TEST(Pty, SignalGroupAndStartFailure) {
  PtyConfig c;
  c.Command = "sh";
  c.Args = {"-c", "sleep 1000 & echo started; wait"};
  auto p = StartPty(c);
  ASSERT_TRUE(p) << p.error().Message();
  char buf[64];
  pollfd pf{p->Master(), POLLIN, 0};
  ASSERT_GT(::poll(&pf, 1, 30000), 0);
  ASSERT_GT(::read(p->Master(), buf, sizeof buf), 0);
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGTERM);
  EXPECT_EQ(st->Text(), "signal: terminated");
  // Nobody is left in the group once the helper's new parent reaps it.
  bool empty = false;
  for (int i = 0; i < 1000 && !empty; ++i) {
    empty = ::kill(-p->Pid(), 0) != 0;
    if (!empty) ::usleep(10000);
  }
  EXPECT_TRUE(empty);

  c.Command = "/nonexistent/tool";
  auto bad = StartPty(c);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no such file"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace zelk::process
