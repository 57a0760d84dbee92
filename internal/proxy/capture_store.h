// The image files that pages make a proxy write: screenshots and sketches.
//
// A page decides when to send an image and how large it is, so what it can
// put on disk is bounded per proxy by a count and a byte budget; the oldest
// files go first when a new one would pass either. The proxy names every
// file itself ("<proxy id>-<kind>-<n>.png" with a counter of its own) and
// never writes over an existing file, so nothing a page sends can choose a
// path or replace an earlier capture. Files are written for our own user
// only (mode 0600) through a temporary file that is then moved to a name
// that must still be free, so a link planted at that name is never followed.
//
// Files left by an earlier run under the same proxy id (a proxy brought back
// by a restarted daemon) are taken over at first use: they count against the
// budget, the counter continues after them, and RemoveAll removes them too.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelk::proxy {

// How many capture files, and how many bytes of them, one proxy keeps.
inline constexpr const char* kMaxCapturesEnv = "ZELK_PROXY_MAX_CAPTURES";
inline constexpr const char* kMaxCaptureBytesEnv = "ZELK_PROXY_MAX_CAPTURE_BYTES";
inline constexpr int64_t kDefaultMaxCaptures = 200;
inline constexpr int64_t kDefaultMaxCaptureBytes = int64_t{256} << 20;

struct CaptureBudget {
  int64_t MaxFiles = 0;  // zero or less: kMaxCapturesEnv, else kDefaultMaxCaptures
  int64_t MaxBytes = 0;  // zero or less: kMaxCaptureBytesEnv, else kDefaultMaxCaptureBytes
};

// The budget with its unset limits taken from the environment or the
// defaults (an unusable value is logged and replaced by the default).
CaptureBudget ResolveCaptureBudget(CaptureBudget budget);

// A name or id that a page gave a capture, fit to show as a label: letters,
// digits, ".", "_" and "-" kept, anything else replaced by "_", at most 128
// characters.
std::string CaptureLabel(std::string_view text);

class CaptureStore {
 public:
  // dir: where the files go; empty means TMPDIR (or /tmp), read at first
  // use. The budget's limits must be set (ResolveCaptureBudget).
  CaptureStore(std::string proxyID, std::string dir, CaptureBudget budget);
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // Writes one image of the kind ("screenshot" or "sketch") and returns its
  // path, after removing the oldest files as the budget requires. Fails
  // with "image of N bytes exceeds the capture budget of M bytes", "proxy
  // stopped" after RemoveAll, or "failed to write file: %w".
  Result<std::string> Save(std::string_view kind, std::string_view bytes);
  // Removes every file of this proxy, earlier runs' included, and refuses
  // further ones: for a proxy that stops for good.
  void RemoveAll();

  size_t Count() const;
  int64_t Bytes() const;

 private:
  struct File {
    uint64_t seq;
    std::string path;
    int64_t size;
  };
  void openLocked();
  void removeOldestLocked();

  const std::string proxyID_;
  const CaptureBudget budget_;
  mutable std::mutex mu_;
  std::string dir_;
  std::string prefix_;  // "<proxy id>-", with "/" made "_"
  bool opened_ = false;
  bool closed_ = false;
  uint64_t nextSeq_ = 1;
  std::deque<File> files_;  // oldest first
  int64_t bytes_ = 0;
};

}  // namespace zelk::proxy
