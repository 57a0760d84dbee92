/*
 * Keeps the latest bytes of a stream in fixed storage, filled by Write from memory or by ReadFrom
 * straight from a descriptor. Both advance writePos_ and totalWritten_ by the bytes stored; the
 * position modulo the capacity is the next index to fill and, once the buffer has wrapped, the
 * oldest byte. The mutex serialises writers, Snapshot and Reset, while Len reads its counter
 * without it.
 */
#include "internal/process/ring_buffer.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace zelk::process {

// Default-initialised storage: pages the child never fills are never touched,
// so an idle stream costs address space, not resident memory.
RingBuffer::RingBuffer(int64_t capacity)
    : buffer_(
          std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity > 0 ? capacity : kDefaultBufferSize))),
      capacity_(capacity > 0 ? capacity : kDefaultBufferSize) {}

std::unique_ptr<RingBuffer> NewRingBuffer(int64_t capacity) { return std::make_unique<RingBuffer>(capacity); }

size_t RingBuffer::Write(std::string_view p) {
  if (p.empty()) return 0;
  std::lock_guard lock(mu_);
  std::string_view data = p;
  if (static_cast<int64_t>(data.size()) > capacity_) {
    // Only the tail can survive: of "abcdefghijk" in 8 bytes, "defghijk" is kept. The counters
    // grow by 8, not 11, so the loss must be recorded in the flag.
    data.remove_prefix(data.size() - static_cast<size_t>(capacity_));
    overflowed_.store(true, std::memory_order_release);
  }
  int64_t written = totalWritten_.load(std::memory_order_relaxed);
  int64_t pos = writePos_.load(std::memory_order_relaxed) % capacity_;
  if (written > 0 && written >= capacity_) overflowed_.store(true, std::memory_order_release);
  size_t firstPart = static_cast<size_t>(capacity_ - pos);
  if (data.size() > firstPart) {
    std::memcpy(buffer_.get() + pos, data.data(), firstPart);
    std::memcpy(buffer_.get(), data.data() + firstPart, data.size() - firstPart);
  } else {
    std::memcpy(buffer_.get() + pos, data.data(), data.size());
  }
  auto n = static_cast<int64_t>(data.size());
  writePos_.store(writePos_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  totalWritten_.store(written + n, std::memory_order_release);
  return p.size();
}

ssize_t RingBuffer::ReadFrom(int fd) {
  std::lock_guard lock(mu_);
  int64_t written = totalWritten_.load(std::memory_order_relaxed);
  auto pos = static_cast<size_t>(writePos_.load(std::memory_order_relaxed) % capacity_);
  // Free run to the end, then the front: with capacity 8 and pos 6, pieces of 2 and 6 bytes.
  // Together they span the capacity, so one read cannot overwrite its own bytes.
  iovec iov[2] = {{buffer_.get() + pos, static_cast<size_t>(capacity_) - pos}, {buffer_.get(), pos}};
  ssize_t n = ::readv(fd, iov, pos == 0 ? 1 : 2);
  if (n <= 0) return n;
  if (written > 0 && written >= capacity_) overflowed_.store(true, std::memory_order_release);
  writePos_.store(writePos_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  totalWritten_.store(written + n, std::memory_order_release);
  return n;
}

OutputSnapshot RingBuffer::Snapshot() const {
  std::lock_guard lock(mu_);
  int64_t total = totalWritten_.load(std::memory_order_relaxed);
  if (total == 0) return {};
  OutputSnapshot snap;
  // The count alone proves loss here, even if the flag is unset: 6 then 4 bytes in a capacity of 8
  // give total 10 and p 2, so indexes 2 to 7 come first, then 0 and 1.
  if (total > capacity_) {
    auto p = static_cast<size_t>(writePos_.load(std::memory_order_relaxed) % capacity_);
    snap.Data.reserve(static_cast<size_t>(capacity_));
    snap.Data.append(buffer_.get() + p, static_cast<size_t>(capacity_) - p);
    snap.Data.append(buffer_.get(), p);
    snap.Truncated = true;
    return snap;
  }
  snap.Data.assign(buffer_.get(), static_cast<size_t>(total));
  // Total equals the capacity after a single oversized first write, so only the flag can tell that
  // bytes were dropped.
  snap.Truncated = overflowed_.load(std::memory_order_relaxed);
  return snap;
}

int64_t RingBuffer::Len() const { return std::min(totalWritten_.load(std::memory_order_acquire), capacity_); }

void RingBuffer::Reset() {
  std::lock_guard lock(mu_);
  writePos_.store(0, std::memory_order_release);
  totalWritten_.store(0, std::memory_order_release);
  overflowed_.store(false, std::memory_order_release);
}

}  // namespace zelk::process
