/*
 * Keeps the proxy list and overlay endpoint in memory and mirrors them to a JSON file. Setters
 * change state_ under mu_, release it and call SaveDebounced, which moves deadline_ and wakes one
 * timer thread; that thread, Flush and Save all end in saveLocked, which needs mu_ held
 * exclusively. Load goes the other way, checking directory and file before it replaces state_. A
 * failed Load sets refused_, which nothing resets, and both saveLocked and Clear check it before
 * they touch the file. Getters return copies made under a shared lock.
 */
#include "internal/daemon/state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/json_reader.h"
#include "internal/base/timeutil.h"

namespace zelk::daemon {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A variable set to the empty string counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with found still null means the uid has no entry. pw_dir points into buf, so the
  // path must be copied into the returned string before buf goes out of scope.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The error number is passed in rather than read here, because a caller's cleanup may overwrite
// errno first.
Error pathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoError(err));
}

// The directory must be a real directory of ours (a link there could send
// our writes anywhere).
Result<> checkDirOwner(const std::string& dir, const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return Fail("{} is not a directory", dir);
  if (st.st_uid != owner) return Fail("{} is owned by uid {}, not by uid {}", dir, st.st_uid, owner);
  return {};
}

// Creates the directory and its missing parents with mode 0700; an existing
// directory of ours is narrowed to 0700.
Result<> ensurePrivateDir(const std::string& dir, uid_t owner) {
  std::error_code ec;
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Fail(pathError("mkdir", parent.string(), ec.value()));
  }
  // EEXIST is accepted because the lstat and owner check below decide whether what stands there is
  // usable; lstat does not follow a link, so a link fails the directory test.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(pathError("mkdir", dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(pathError("lstat", dir, errno));
  if (auto r = checkDirOwner(dir, st, owner); !r) return r;
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 01700 both differ from 0700
  // and are reset.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(pathError("chmod", dir, errno));
  return {};
}

// A write may take only part of the data: if 4096 of 5000 bytes go out, the prefix is dropped and
// the next round writes the other 904. A signal before anything was written just repeats the call.
Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string StateTimeNow() {
  return FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(Now()));
}

Result<PersistentState> ParseStateFile(std::string_view text) {
  auto j = ParseJSONUntagged(text);
  // Starts as a failure so that parsed has a value to hold; it is replaced only when the JSON
  // itself parsed, and the error reported below comes from whichever of the two stages failed.
  Result<PersistentState> parsed = Fail(Error("no content"));
  if (j) parsed = FromJson<PersistentState>(*j);
  if (!parsed) return Fail(Wrap("failed to parse state file: %w", j ? parsed.error() : j.error()));
  return parsed;
}

// A proxy's path is a directory name, bytes that need not be UTF-8: such a
// byte is written as U+FFFD rather than failing the save (in the timer's
// thread, an exception would end the daemon).
std::string FormatStateFile(const PersistentState& state) {
  return ToJson(state).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DefaultStatePath() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    return (fs::path(xdg) / "korvane-mcp" / "state.json").string();
  }
  if (auto home = homeDir(); !home.empty()) {
    return (fs::path(home) / ".local" / "state" / "korvane-mcp" / "state.json").string();
  }
  // The uid in the name keeps users of one shared temporary directory apart: uid 1000 gets
  // /tmp/korvane-mcp-1000/state.json when TMPDIR is unset.
  return (fs::path(envOr("TMPDIR", "/tmp")) / fmt::format("korvane-mcp-{}", ::geteuid()) / "state.json").string();
}

StateManager::StateManager(StateManagerConfig config)
    : statePath_(config.StatePath.empty() ? DefaultStatePath() : std::move(config.StatePath)),
      owner_(config.Owner.value_or(::geteuid())),
      saveInterval_(config.SaveInterval > 0ns ? config.SaveInterval : std::chrono::nanoseconds(1s)) {
  state_.Version = kStateVersion;
  if (config.AutoLoad) (void)Load();  // an unusable file leaves the empty state; Refused() tells why
}

StateManager::~StateManager() {
  {
    // The lock is released before the join, since timerLoop must take mu_ again to see quit_ and
    // return.
    std::unique_lock lock(mu_);
    quit_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

std::unique_ptr<StateManager> NewStateManager(StateManagerConfig config) {
  return std::make_unique<StateManager>(std::move(config));
}

Result<> StateManager::Load() {
  std::unique_lock lock(mu_);
  auto refuse = [&](Error why) -> Result<> {
    Error err = Wrap("failed to read state file: %w", why);
    refused_ = err;
    return Fail(err);
  };
  const std::string dir = fs::path(statePath_).parent_path().string();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Without the directory there can be no file, so this is the same success as a missing file.
    if (errno == ENOENT) return {};
    return refuse(pathError("lstat", dir, errno));
  }
  if (auto r = checkDirOwner(dir, st, owner_); !r) return refuse(r.error());
  // O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. Type and owner are then checked with fstat on the descriptor, so the
  // file checked is the file read.
  Fd fd(::open(statePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return {};
    if (err == ELOOP) return refuse(Errorf("{} is a symbolic link", statePath_));
    return refuse(pathError("open", statePath_, err));
  }
  if (::fstat(fd.get(), &st) != 0) return refuse(pathError("stat", statePath_, errno));
  if (!S_ISREG(st.st_mode)) return refuse(Errorf("{} is not a regular file", statePath_));
  if (st.st_uid != owner_) return refuse(Errorf("{} is owned by uid {}, not by uid {}", statePath_, st.st_uid, owner_));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(pathError("read", statePath_, errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  auto parsed = ParseStateFile(text);
  if (!parsed) {
    // Stored without going through refuse, as ParseStateFile has already put its own prefix on the
    // error.
    refused_ = parsed.error();
    return Fail(parsed.error());
  }
  state_ = std::move(*parsed);
  return {};
}

Result<> StateManager::saveLocked() {
  // Comes first, so a refused file also leaves the directory and UpdatedAt alone.
  if (refused_) return Fail(Wrap("state file left untouched: %w", *refused_));
  state_.UpdatedAt = StateTimeNow();
  std::string text = FormatStateFile(state_);
  const fs::path path(statePath_);
  const std::string dir = path.parent_path().string();
  if (auto r = ensurePrivateDir(dir, owner_); !r) return Fail(Wrap("failed to create state directory: %w", r.error()));
  // Only a file of ours is replaced; a link or another user's file planted
  // since the load stays where it is.
  struct stat st{};
  if (::lstat(statePath_.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != owner_)) {
    return Fail(Wrap("failed to write state file: %w",
                     Errorf("{} is not a regular file owned by uid {}", statePath_, owner_)));
  }
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // overwrites the X's in tmp itself, so tmp names the real file in the later unlink and rename.
  std::string tmp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Fail(Wrap("failed to write state file: %w", pathError("open", tmp, errno)));
  auto written = writeAll(fd.get(), text);
  // The data is synced before the rename, so that the final name is not switched to contents that
  // have yet to reach the disk.
  if (written && ::fsync(fd.get()) != 0) written = Fail(ErrnoError(errno));
  fd.Close();
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Wrap("failed to write state file: %w", Errorf("write {}: {}", tmp, written.error())));
  }
  if (::rename(tmp.c_str(), statePath_.c_str()) != 0) {
    // Saved first, as unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("failed to rename state file: %w", pathError("rename", tmp, err)));
  }
  return {};
}

Result<> StateManager::Save() {
  std::unique_lock lock(mu_);
  return saveLocked();
}

void StateManager::SaveDebounced() {
  std::unique_lock lock(mu_);
  if (quit_) return;
  pendingSave_ = true;
  // Each call pushes the deadline back: with a 1 s interval, calls at 0, 0.4 and 0.8 s lead to one
  // write at about 1.8 s.
  deadline_ = std::chrono::steady_clock::now() + saveInterval_;
  // The check and the start both happen under mu_, so concurrent callers cannot start two threads;
  // the new thread waits for mu_ until the unlock below.
  if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  lock.unlock();
  timerCv_.notify_all();
}

void StateManager::timerLoop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!deadline_) {
      timerCv_.wait(lock, [&] { return quit_ || deadline_.has_value(); });
      continue;
    }
    auto due = *deadline_;
    // True means quit_ was set or deadline_ no longer equals due, whether moved by SaveDebounced
    // or emptied by Flush, so the loop starts over with the current values. False means the
    // deadline passed unchanged and the save is due.
    if (timerCv_.wait_until(lock, due, [&] { return quit_ || deadline_ != due; })) continue;
    deadline_.reset();
    if (pendingSave_) {
      pendingSave_ = false;
      (void)saveLocked();  // debounced saves drop their errors; Flush reports them
    }
  }
}

Result<> StateManager::Flush() {
  std::unique_lock lock(mu_);
  // No notify is needed: the timer wakes at the old time at the latest, finds the deadline changed
  // and goes back to waiting.
  deadline_.reset();
  if (!pendingSave_) return {};
  // Cleared before the write, so a failed save is not retried until another change asks for one.
  pendingSave_ = false;
  return saveLocked();
}

Result<> StateManager::Clear() {
  std::unique_lock lock(mu_);
  // Memory is emptied even when the file is refused and stays in place.
  state_ = PersistentState{};
  state_.Version = kStateVersion;
  if (refused_) return Fail(Wrap("state file left untouched: %w", *refused_));
  if (::unlink(statePath_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("failed to remove state file: %w", pathError("remove", statePath_, errno)));
  }
  return {};
}

std::optional<Error> StateManager::Refused() const {
  std::shared_lock lock(mu_);
  return refused_;
}

PersistentState StateManager::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void StateManager::SetOverlayEndpoint(std::string endpoint) {
  {
    // The inner scope must end before SaveDebounced, which locks mu_ itself; a shared_mutex cannot
    // be locked twice by one thread.
    std::unique_lock lock(mu_);
    state_.OverlayEndpoint = std::move(endpoint);
  }
  SaveDebounced();
}

std::string StateManager::GetOverlayEndpoint() const {
  std::shared_lock lock(mu_);
  return state_.OverlayEndpoint;
}

void StateManager::AddProxy(PersistentProxyConfig config) {
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(state_.Proxies.begin(), state_.Proxies.end(),
                           [&](const PersistentProxyConfig& p) { return p.ID == config.ID; });
    // A replaced entry keeps its position and takes the new CreatedAt even if empty; only an
    // appended entry gets the current time.
    if (it != state_.Proxies.end()) {
      *it = std::move(config);
    } else {
      if (config.CreatedAt.empty()) config.CreatedAt = StateTimeNow();
      state_.Proxies.push_back(std::move(config));
    }
  }
  SaveDebounced();
}

void StateManager::RemoveProxy(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(state_.Proxies.begin(), state_.Proxies.end(),
                           [&](const PersistentProxyConfig& p) { return p.ID == id; });
    if (it == state_.Proxies.end()) return;
    state_.Proxies.erase(it);
  }
  SaveDebounced();
}

std::vector<PersistentProxyConfig> StateManager::GetProxies() const {
  std::shared_lock lock(mu_);
  return state_.Proxies;
}

std::optional<PersistentProxyConfig> StateManager::GetProxy(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& p : state_.Proxies) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

}  // namespace zelk::daemon
