// The reference for the daemon round-trip benchmark: the least a server can
// do with the daemon's framing. One thread per connection reads
// ";;"-terminated messages and writes each one back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

static void serve(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    std::string out;
    size_t start = 0, at;
    while ((at = pending.find(";;", start)) != std::string::npos) {
      out.append(pending, start, at + 2 - start);
      start = at + 2;
    }
    pending.erase(0, start);
    if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::close(fd);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echo_server SOCKET\n");
    return 2;
  }
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
