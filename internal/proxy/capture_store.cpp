/*
 * Writes a proxy's images to disk within a file and byte budget, and keeps a list of them in
 * memory. Save and RemoveAll scan the directory once, at first need, for files of earlier runs.
 * Save then evicts from the front of the list, writes a temporary file, moves it to a numbered
 * name and appends it. mu_ guards the list, the byte total and the counter; the methods ending in
 * Locked expect their caller to hold it.
 */
#include "internal/proxy/capture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace zelk::proxy {

namespace {

constexpr size_t kMaxLabel = 128;
// Names taken by something else (planted, or a file of ours that a second
// process under the same id wrote) are skipped; this many in a row is no
// accident.
constexpr int kNameAttempts = 16;
// seqOf recognises only these kinds, so files of a kind missing here would not be taken over by a
// later run.
constexpr std::string_view kKinds[] = {"screenshot", "sketch"};

// "open /tmp/x.png: permission denied", from errno.
Error osError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoError(errno).Message()));
}

int64_t limitFromEnv(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view text = TrimSpace(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so the end check is what rejects "200MB"; a number
  // too large for int64_t sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    Logf("{} {} is not a positive number; using {}", name, Quote(v), fallback);
    return fallback;
  }
  return n;
}

// The sequence number of a file of ours ("<prefix><kind>-<n>.png"), or 0.
uint64_t seqOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".png")) return 0;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  for (std::string_view kind : kKinds) {
    if (name.size() <= kind.size() + 1 || !name.starts_with(kind) || name[kind.size()] != '-') continue;
    std::string_view digits = name.substr(kind.size() + 1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // With prefix "dev-", "dev-sketch-12.png" gives 12. A leading 0 is refused: Save never writes
    // one, and 0 means no match.
    if (ec == std::errc() && end == digits.data() + digits.size() && digits[0] != '0') return n;
  }
  return 0;
}

// Moves temp to path only when nothing is at path yet: EEXIST otherwise.
bool moveIntoFreeName(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these errors mean the flag is unsupported; others, EEXIST among them, stay in errno for
  // Save to examine.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A file system without the flag: a hard link fails the same way on a
  // taken name.
  if (::link(temp.c_str(), path.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

CaptureBudget ResolveCaptureBudget(CaptureBudget budget) {
  if (budget.MaxFiles <= 0) budget.MaxFiles = limitFromEnv(kMaxCapturesEnv, kDefaultMaxCaptures);
  if (budget.MaxBytes <= 0) budget.MaxBytes = limitFromEnv(kMaxCaptureBytesEnv, kDefaultMaxCaptureBytes);
  return budget;
}

std::string CaptureLabel(std::string_view text) {
  std::string out(text.substr(0, kMaxLabel));
  for (char& c : out) {
    // Tested byte by byte, so a two-byte UTF-8 letter becomes "__".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

CaptureStore::CaptureStore(std::string proxyID, std::string dir, CaptureBudget budget)
    : proxyID_(std::move(proxyID)), budget_(budget), dir_(std::move(dir)) {
  prefix_ = proxyID_ + "-";
  // A "/" would make the file name span directories: "a/b" gives the prefix "a_b-".
  std::replace(prefix_.begin(), prefix_.end(), '/', '_');
}

// Finds the directory and the files an earlier run under this id left:
// regular files of our own user only, never through a link.
void CaptureStore::openLocked() {
  if (opened_) return;
  // Set before the scan, so a directory that cannot be opened is not tried again.
  opened_ = true;
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    uint64_t seq = seqOf(e->d_name, prefix_);
    if (seq == 0) continue;
    std::string path = dir_ + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    files_.push_back(File{seq, std::move(path), static_cast<int64_t>(st.st_size)});
    bytes_ += st.st_size;
    nextSeq_ = std::max(nextSeq_, seq + 1);
  }
  ::closedir(d);
  // readdir promises no order, and eviction takes the front; lower numbers were given out first.
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.seq < b.seq; });
}

void CaptureStore::removeOldestLocked() {
  const File& f = files_.front();
  if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
    Logf("[Proxy {}] could not remove capture {}: {}", proxyID_, f.path, ErrnoError(errno).Message());
  }
  // The entry goes even if unlink failed, or the callers' loops could spin on it. f refers into
  // files_, so its size is read before the pop.
  bytes_ -= f.size;
  files_.pop_front();
}

Result<std::string> CaptureStore::Save(std::string_view kind, std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("proxy stopped");
  const auto size = static_cast<int64_t>(bytes.size());
  // Checked before evicting, since an image that can never fit would otherwise empty the store
  // first.
  if (size > budget_.MaxBytes) {
    return Fail("image of {} bytes exceeds the capture budget of {} bytes", size, budget_.MaxBytes);
  }
  openLocked();
  // Room first, so the files on disk never pass the budget.
  while (!files_.empty() &&
         (static_cast<int64_t>(files_.size()) >= budget_.MaxFiles || bytes_ + size > budget_.MaxBytes)) {
    removeOldestLocked();
  }

  // Placed in the target directory so that the later rename stays on one file system; mkstemp
  // fills in the X's in place.
  std::string temp = fmt::format("{}/.{}{}.XXXXXX", dir_, prefix_, kind);
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(Wrap("failed to write file: %w", osError("open", temp)));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = bytes;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Built before close, which may overwrite errno.
  Error cause = ok ? Error("") : osError("write", temp);
  if (::close(fd) != 0 && ok) {
    ok = false;
    cause = osError("write", temp);
  }
  std::string path;
  uint64_t seq = 0;
  for (int attempt = 0; ok; ++attempt) {
    // The number is used up even when the name is taken: if 5 and 6 exist, the file becomes 7 and
    // the next Save starts at 8.
    seq = nextSeq_++;
    path = fmt::format("{}/{}{}-{}.png", dir_, prefix_, kind, seq);
    if (moveIntoFreeName(temp, path)) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) {
      ok = false;
      cause = osError("rename", path);
    }
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(Wrap("failed to write file: %w", cause));
  }
  files_.push_back(File{seq, path, size});
  bytes_ += size;
  return path;
}

void CaptureStore::RemoveAll() {
  std::lock_guard lock(mu_);
  // Scans first so that earlier files go even if Save was never called.
  openLocked();
  closed_ = true;
  while (!files_.empty()) removeOldestLocked();
}

size_t CaptureStore::Count() const {
  std::lock_guard lock(mu_);
  // Stays 0 until the directory has been scanned, even if earlier files exist.
  return files_.size();
}

int64_t CaptureStore::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace zelk::proxy
