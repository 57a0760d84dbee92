// RingBuffer: the captured output of one stream of a managed child.
//
// A fixed-capacity byte store that keeps the most recent bytes written to it
// and remembers whether older ones were lost. The copy task of a child's pipe
// writes into it for as long as the child lives; any number of readers take
// snapshots at the same time. It knows nothing of lines or encodings: a
// snapshot taken after a wrap may begin inside a line or a UTF-8 sequence.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zelk::process {

// Capacity used when none (or a non-positive one) is asked for; also the
// default size of each output stream of a managed child.
inline constexpr int64_t kDefaultBufferSize = 262144;

// A copy of a buffer's live content, oldest byte first.
struct OutputSnapshot {
  std::string Data;
  bool Truncated = false;  // output was lost before the first byte of Data
};

class RingBuffer {
 public:
  // The whole storage is allocated here, once; a capacity of zero or less
  // means kDefaultBufferSize.
  explicit RingBuffer(int64_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores p, dropping the oldest bytes when full. Always reports the whole
  // of p as written, so the task copying a child's stream never stops.
  size_t Write(std::string_view p);
  // The pipe's fast path: one read(2) from fd straight into the storage,
  // accounted exactly as Write of the bytes read, which saves the copy
  // through an intermediate buffer. Reads at most Cap() bytes; returns what
  // read(2) returned (-1 with errno set, 0 at end of file). fd must be
  // non-blocking: the lock is held during the call.
  ssize_t ReadFrom(int fd);
  OutputSnapshot Snapshot() const;
  // min(bytes written, capacity); read without the lock, so it may lag a
  // concurrent Write.
  int64_t Len() const;
  int64_t Cap() const { return capacity_; }
  // Forgets the content (the storage is kept as it is) and the lost flag.
  void Reset();
  // Read without the lock.
  bool Truncated() const { return overflowed_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<char[]> buffer_;
  const int64_t capacity_;
  std::atomic<int64_t> writePos_{0};
  std::atomic<int64_t> totalWritten_{0};
  std::atomic<bool> overflowed_{false};
  mutable std::mutex mu_;
};

std::unique_ptr<RingBuffer> NewRingBuffer(int64_t capacity);

}  // namespace zelk::process
