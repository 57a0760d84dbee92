/*
 * Loops over write until the buffer is used up; on failure the result carries the error together
 * with the bytes already taken.
 */
#include "internal/overlay/writer.h"

#include <cerrno>

#include <unistd.h>

namespace zelk::overlay {

WriteResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

}  // namespace zelk::overlay
