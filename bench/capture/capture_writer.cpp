// Writes N bytes of text to standard output in 128 KiB writes: the child
// whose output the capture benchmark consumes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int64_t left = std::strtoll(argv[1], nullptr, 10);
  static char chunk[128 * 1024];
  for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
  while (left > 0) {
    size_t n = left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
    ssize_t w = write(1, chunk, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    left -= w;
  }
  return 0;
}
