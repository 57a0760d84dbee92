// The output ring buffer: content, order and loss reporting around the
// capacity boundary, and snapshots taken while a writer is busy.
#include "internal/process/ring_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace zelk::process {
namespace {

std::string bytes(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (from + i) % 26));
  return s;
}

// Each case stores a sequence of chunks in an 8-byte buffer and checks the
// snapshot, the lost flag and the counters.
TEST(RingBuffer, ContentAroundCapacity) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
    bool truncated;  // as the snapshot reports it
    bool flag;       // Truncated(): set by a write into a full buffer or one longer than it
  };
  const Case cases[] = {
      {"nothing", {}, "", false, false},
      {"empty write", {""}, "", false, false},
      {"below capacity", {"abc", "de"}, "abcde", false, false},
      {"exactly capacity", {"abcd", "efgh"}, "abcdefgh", false, false},
      {"one byte more", {"abcdefgh", "i"}, "bcdefghi", true, true},
      // The flag lags here: the buffer was not full before the write that
      // wrapped. The snapshot reports the loss all the same.
      {"straddles the end", {"abcdef", "ghij"}, "cdefghij", true, false},
      {"one write over capacity", {"abcdefghijk"}, "defghijk", true, true},
      {"long write after short", {"xy", "abcdefghijk"}, "defghijk", true, true},
      {"many wraps", {"abcde", "fghij", "klmno", "pq"}, "jklmnopq", true, true},
  };
  // Each case goes through Write, and through ReadFrom on a pipe (each
  // chunk written into the pipe, then read until the pipe is empty).
  for (bool viaPipe : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (viaPipe ? " (pipe)" : " (write)"));
      RingBuffer rb(8);
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
      size_t total = 0;
      for (const auto& w : c.writes) {
        if (!viaPipe) {
          EXPECT_EQ(rb.Write(w), w.size()) << "a write always reports all of its bytes";
        } else if (!w.empty()) {
          ASSERT_EQ(write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
          ssize_t n;
          while ((n = rb.ReadFrom(fds[0])) > 0) EXPECT_LE(n, 8);
          EXPECT_EQ(errno, EAGAIN);
        }
        total += w.size();
      }
      close(fds[0]);
      close(fds[1]);
      auto snap = rb.Snapshot();
      EXPECT_EQ(snap.Data, c.want);
      EXPECT_EQ(snap.Truncated, c.truncated);
      EXPECT_EQ(rb.Truncated(), c.flag);
      EXPECT_EQ(rb.Len(), static_cast<int64_t>(std::min<size_t>(total, 8)));
      EXPECT_EQ(rb.Cap(), 8);
    }
  }
}

// The lost flag turns on with the write that overwrites the first byte, not
// before.
TEST(RingBuffer, TruncatedFlagTiming) {
  RingBuffer rb(4);
  rb.Write("abcd");
  EXPECT_FALSE(rb.Truncated());
  rb.Write("e");
  EXPECT_TRUE(rb.Truncated());
  EXPECT_EQ(rb.Snapshot().Data, "bcde");
}

// Reset forgets content and flag but keeps the storage; new writes start at
// the front again.
TEST(RingBuffer, Reset) {
  RingBuffer rb(4);
  rb.Write("abcdef");
  rb.Reset();
  auto snap = rb.Snapshot();
  EXPECT_EQ(snap.Data, "");
  EXPECT_FALSE(snap.Truncated);
  EXPECT_FALSE(rb.Truncated());
  EXPECT_EQ(rb.Len(), 0);
  rb.Write("xy");
  EXPECT_EQ(rb.Snapshot().Data, "xy");
}

// Non-positive capacities mean the default size.
TEST(RingBuffer, DefaultCapacity) {
  for (int64_t cap : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(cap);
    EXPECT_EQ(NewRingBuffer(cap)->Cap(), 262144);
  }
  EXPECT_EQ(kDefaultBufferSize, 0x40000);
}

// Snapshots taken during a stream of writes are always a contiguous run of
// the written sequence: never a torn or half-applied write.
TEST(RingBuffer, SnapshotsDuringWrites) {
  constexpr size_t kCap = 4096;
  RingBuffer rb(kCap);
  const std::string pattern = bytes(26 * 64);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t offset = 0;
    while (!stop.load()) {
      size_t n = 1 + offset % 700;
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk.push_back(pattern[(offset + i) % 26]);
      rb.Write(chunk);
      offset += n;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto snap = rb.Snapshot();
    ASSERT_LE(snap.Data.size(), kCap);
    for (size_t j = 1; j < snap.Data.size(); ++j) {
      char expect = static_cast<char>('a' + (snap.Data[j - 1] - 'a' + 1) % 26);
      ASSERT_EQ(snap.Data[j], expect) << "torn snapshot at byte " << j;
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace zelk::process
