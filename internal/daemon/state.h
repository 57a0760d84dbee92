// The daemon's persisted state: the overlay endpoint and the configuration
// of every proxy it runs, kept in a small JSON file so that a restarted
// daemon brings them back. Changes are written after a quiet period
// (debounced) and on Flush, each time through a fresh temporary file renamed
// into place, so a reader sees the old or the new file, never a partial one.
//
// The file holds what the daemon will start on its next run, so it is
// trusted only when it is ours: it is written with mode 0600 in a directory
// of mode 0700 that we own, and a file or directory owned by another user, a
// symbolic link at the file's place or a file that does not parse is refused
// at load. A refused file is left exactly as it is: nothing is saved over it
// for the life of the manager, so the user can look at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace zelk::daemon {

struct PersistentProxyConfig {
  std::string ID{};
  std::string TargetURL{};  // as the client gave it
  int Port = 0;             // the port the proxy really listened on
  int MaxLogSize = 0;
  std::string Path{};       // project directory of the proxy
  std::string CreatedAt{};  // RFC 3339, to the second
  static constexpr auto kFields = std::make_tuple(
      Field("id", &PersistentProxyConfig::ID), Field("target_url", &PersistentProxyConfig::TargetURL),
      Field("port", &PersistentProxyConfig::Port), Field("max_log_size", &PersistentProxyConfig::MaxLogSize),
      Field("path", &PersistentProxyConfig::Path), Field("created_at", &PersistentProxyConfig::CreatedAt));
  bool operator==(const PersistentProxyConfig&) const = default;
};

struct PersistentState {
  int Version = 0;  // 1 for new state; a file without it reads as 0
  std::string OverlayEndpoint{};
  std::vector<PersistentProxyConfig> Proxies{};
  std::string UpdatedAt{};
  static constexpr auto kFields =
      std::make_tuple(Field("version", &PersistentState::Version),
                      Field("overlay_endpoint", &PersistentState::OverlayEndpoint, kOmitEmpty),
                      Field("proxies", &PersistentState::Proxies, kOmitEmpty),
                      Field("updated_at", &PersistentState::UpdatedAt));
  bool operator==(const PersistentState&) const = default;
};

inline constexpr int kStateVersion = 1;

// The state a state file's text holds, or "failed to parse state file: %w".
Result<PersistentState> ParseStateFile(std::string_view text);
// The text Save writes for the state.
std::string FormatStateFile(const PersistentState& state);

struct StateManagerConfig {
  std::string StatePath{};                  // empty: DefaultStatePath()
  std::chrono::nanoseconds SaveInterval{};  // 0 or less: 1 s
  bool AutoLoad = false;                    // Load() at construction, its error dropped
  // The user the file and its directory must belong to; the effective user
  // when unset. Tests set it to stand for another user.
  std::optional<uid_t> Owner{};
};

// $XDG_STATE_HOME/korvane-mcp/state.json, else
// $HOME/.local/state/korvane-mcp/state.json; without a home directory a
// private directory "korvane-mcp-UID" under TMPDIR (or /tmp), never a file
// directly in the shared temporary directory.
std::string DefaultStatePath();

class StateManager {
 public:
  explicit StateManager(StateManagerConfig config);
  // Stops the save timer and waits for a save in progress; a pending change
  // is not written (Flush first to keep it).
  ~StateManager();
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  const std::string& Path() const { return statePath_; }

  // Replaces the state with the file's. A missing file succeeds and changes
  // nothing. Fails with "failed to read state file: %w" (unreadable, a link,
  // not ours) or "failed to parse state file: %w"; such a file is refused for
  // good (Refused()) and the state stays as it was.
  Result<> Load();
  // Writes the state now.
  Result<> Save();
  // Writes the state one SaveInterval after the last of a burst of calls.
  void SaveDebounced();
  // Writes a pending change now and cancels its timer; without one, writes
  // nothing.
  Result<> Flush();
  // Resets the state to empty and removes the file.
  Result<> Clear();
  // Why the file was refused at load, when it was: then nothing is written.
  std::optional<Error> Refused() const;

  PersistentState State() const;
  void SetOverlayEndpoint(std::string endpoint);
  std::string GetOverlayEndpoint() const;
  // Adds the entry, or replaces every field of the entry with its id; an
  // empty creation time of a new entry becomes now.
  void AddProxy(PersistentProxyConfig config);
  // Removes the first entry with the id; without one nothing is saved.
  void RemoveProxy(const std::string& id);
  std::vector<PersistentProxyConfig> GetProxies() const;
  std::optional<PersistentProxyConfig> GetProxy(const std::string& id) const;

 private:
  Result<> saveLocked();
  void timerLoop();

  std::string statePath_;
  uid_t owner_;
  mutable std::shared_mutex mu_;
  PersistentState state_;
  std::chrono::nanoseconds saveInterval_;
  bool pendingSave_ = false;
  std::optional<Error> refused_;
  // The save timer: one thread, started with the first debounced save,
  // waiting for deadline_ under mu_; quit_ ends it.
  std::condition_variable_any timerCv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool quit_ = false;
  std::thread timer_;
};

std::unique_ptr<StateManager> NewStateManager(StateManagerConfig config);

// Now in RFC 3339 to the second with the local zone offset ("Z" for UTC).
std::string StateTimeNow();

}  // namespace zelk::daemon
