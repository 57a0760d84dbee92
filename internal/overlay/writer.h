// The write operation the output chain is built from: the wrapper chains the
// child's pseudo-terminal through the activity monitor, the protected writer
// and the output gate to the real terminal, each passing bytes to the next.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace zelk::overlay {

// A write's outcome: how many bytes were taken, and the error of the write,
// if any. Both are reported together: the protected writer counts the whole
// input as taken even when the terminal's write failed, so the copy loop
// reading the child keeps going.
struct WriteResult {
  size_t count = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// One link of the output chain.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

// A writer made of a function, for the chain's ends (standard output, a
// test's capture).
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<WriteResult(std::string_view)> write) : write_(std::move(write)) {}
  WriteResult Write(std::string_view data) override { return write_(data); }

 private:
  std::function<WriteResult(std::string_view)> write_;
};

// Writes everything to a descriptor, retrying after EINTR and partial
// writes. Does not own the descriptor.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace zelk::overlay
