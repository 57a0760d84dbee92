// The process manager: starts project scripts and raw commands as children,
// each the leader of its own process group, captures their standard output
// and standard error in ring buffers, follows each through a small state
// machine, stops them gracefully and then by force, and stops them all at
// shutdown. Port-conflict recovery (StartOrReuse) and the port clean-up
// (KillProcessByPort) are members too; their helpers are in ports.h.
//
// A manager drives its children from one event-loop thread of its own
// (pipes and exits are watched there; no thread per child). Every operation
// that waits takes a Context, which bounds the wait and never the child's
// life. Each waiting operation comes twice: a blocking form for plain
// threads, and an ...Async form that calls back on the manager's loop
// thread, for callers running on an event loop of their own. Callbacks and
// OnExit functions run on that thread: they must not block, and must not
// call the blocking forms (those refuse to run there).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/process/manager_config.h"
#include "internal/process/ring_buffer.h"

namespace zelk::process {

inline constexpr ErrorId ErrProcessNotFound{"process not found"};
inline constexpr ErrorId ErrProcessExists{"process already exists"};
inline constexpr ErrorId ErrInvalidState{"invalid process state for operation"};
inline constexpr ErrorId ErrShuttingDown{"process manager is shutting down"};

using LabelMap = std::map<std::string, std::string>;

// What a caller asks for.
struct ProcessConfig {
  std::string ID{};           // with ProjectPath, the registry key
  std::string ProjectPath{};  // the child's working directory; empty: ours
  std::string Command{};      // looked up in $PATH when it has no slash
  std::vector<std::string> Args{};
  std::optional<LabelMap> Labels{};  // nullopt is "no labels" (matches no label query)
  int64_t BufferSize = 0;            // per stream; <= 0: the manager's MaxOutputBuffer
  Nanos Timeout{0};                  // lifetime limit; 0: the manager's DefaultTimeout
};

enum class ProcessState : uint32_t {
  kPending = 0,
  kStarting = 1,
  kRunning = 2,
  kStopping = 3,
  kStopped = 4,
  kFailed = 5,
};

// "pending", "starting", "running", "stopping", "stopped", "failed", else
// "unknown".
std::string_view ToString(ProcessState s);

// A one-shot event: fired once, observed by polling, by blocking waits or by
// callbacks.
class Signal {
 public:
  Signal();
  bool Fired() const;
  void Wait() const;
  // Blocks until fired or ctx ends; ctx's error in the second case.
  Result<> Wait(const Context& ctx) const;
  // fn runs once when the signal fires, on the firing thread (at once, here,
  // when it has fired already). fn must not block. Dropping the registration
  // cancels the call.
  [[nodiscard]] Context::Registration OnFire(std::function<void()> fn) const;
  void Fire() const;

 private:
  Context ctx_;
  Context::CancelFunc fire_;
};

struct ManagerImpl;

// One child and its record. The identity fields never change; the rest is
// safe to read from any thread.
class ManagedProcess {
 public:
  const std::string ID;
  const std::string ProjectPath;
  const std::string Command;
  const std::vector<std::string> Args;
  const std::optional<LabelMap> Labels;
  const Nanos Timeout;  // the lifetime limit it was made with; zero: none

  // A record in state pending with pid -1 and exit code -1, two buffers of
  // cfg.BufferSize bytes (the default size when <= 0) and its own token,
  // which has a deadline of now + Timeout when Timeout is positive. Nothing
  // is spawned.
  explicit ManagedProcess(const ProcessConfig& cfg);
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;

  ProcessState State() const;
  void SetState(ProcessState s);
  bool CompareAndSwapState(ProcessState expected, ProcessState desired);
  int PID() const;       // -1 until spawned
  int ExitCode() const;  // -1 until exited, and for a child ended by a signal
  std::optional<SysTime> StartTime() const;
  std::optional<SysTime> EndTime() const;
  // Fires once the final state, exit code and end time are stored and all
  // output has been copied into the buffers.
  const Signal& Done() const { return done_; }
  [[nodiscard]] Context::Registration OnExit(std::function<void()> fn) const { return done_.OnFire(std::move(fn)); }
  // Fires the record's token: the spawned child itself (not its group) gets
  // SIGKILL. Also fired by the token's deadline.
  void Cancel();

  // 0 before the start; end minus start once ended; else now minus start.
  Nanos Runtime() const;
  bool IsRunning() const;  // running
  bool IsDone() const;     // stopped or failed
  OutputSnapshot Stdout() const;
  OutputSnapshot Stderr() const;
  // Standard output's bytes, then standard error's (not interleaved).
  OutputSnapshot CombinedOutput() const;
  int64_t BufferSize() const { return stdout_->Cap(); }
  // "passed", "stopped (exit N)", "failed (exit N)", or the state's text.
  std::string Summary() const;

 private:
  friend struct ManagerImpl;

  void killLeader();
  // Signals the group recorded at spawn, which outlives its leader.
  Result<> signalGroup(int sig);

  std::atomic<uint32_t> state_{static_cast<uint32_t>(ProcessState::kPending)};
  std::atomic<int32_t> pid_{-1};
  std::atomic<int32_t> pgid_{-1};
  std::unique_ptr<RingBuffer> stdout_;
  std::unique_ptr<RingBuffer> stderr_;
  std::atomic<int64_t> startNs_{0};  // since the epoch; 0: unset
  std::atomic<int64_t> endNs_{0};
  std::atomic<int32_t> exitCode_{-1};
  Context ctx_;
  Context::CancelFunc cancel_;
  Signal done_;
  // Held while the leader is reaped and while it is signalled by pid, so
  // that a signal can never reach a recycled pid.
  std::mutex childMu_;
  bool reaped_ = false;
  Context::Registration killOnCancel_;
};

std::shared_ptr<ManagedProcess> NewManagedProcess(const ProcessConfig& cfg);

struct StartOrReuseResult {
  // The record now registered under the key (after a failed port retry, the
  // first, failed record).
  std::shared_ptr<ManagedProcess> Process;
  bool Reused = false;       // a live record was returned; nothing started
  bool Cleaned = false;      // a finished record under the key was removed first
  bool PortRetried = false;  // a port conflict was cleared and the retry started
  std::vector<int> PortsCleared;
  std::string PortError;  // why a port conflict was not resolved
};

class ProcessManager {
 public:
  template <typename T>
  using Callback = std::function<void(Result<T>)>;

  // Starts the loop thread.
  explicit ProcessManager(ManagerConfig config);
  // Shuts down (killing at once) unless Shutdown ran, stops the loop and
  // reaps every child still unreaped.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Registry.
  Result<> Register(const std::shared_ptr<ManagedProcess>& proc);
  // The first record with this id, whatever its project path.
  Result<std::shared_ptr<ManagedProcess>> Get(std::string_view id) const;
  Result<std::shared_ptr<ManagedProcess>> GetByPath(std::string_view id, std::string_view projectPath) const;
  bool Remove(std::string_view id);
  bool RemoveByPath(std::string_view id, std::string_view projectPath);
  std::vector<std::shared_ptr<ManagedProcess>> List() const;
  std::vector<std::shared_ptr<ManagedProcess>> ListByLabel(std::string_view key, std::string_view value) const;
  // The running record whose leader has this pid, or null.
  std::shared_ptr<ManagedProcess> GetByPID(int pid) const;
  bool IsManagedPID(int pid) const;

  int64_t ActiveCount() const;
  int64_t TotalStarted() const;
  int64_t TotalFailed() const;
  void IncrementFailed();
  const ManagerConfig& Config() const;
  bool IsShuttingDown() const;

  // Lifecycle. Start does not wait; the others wait at most until ctx ends.
  Result<> Start(const Context& ctx, const std::shared_ptr<ManagedProcess>& proc);
  Result<std::shared_ptr<ManagedProcess>> StartCommand(const Context& ctx, ProcessConfig cfg);
  // The exit code once the child has ended; ctx's error (the child stopped)
  // when ctx ends first.
  Result<int> RunSync(const Context& ctx, ProcessConfig cfg);
  Result<> Stop(const Context& ctx, std::string_view id);
  Result<> StopProcess(const Context& ctx, std::shared_ptr<ManagedProcess> proc);
  void StopProcessAsync(const Context& ctx, std::shared_ptr<ManagedProcess> proc, Callback<void> done);
  Result<std::shared_ptr<ManagedProcess>> Restart(const Context& ctx, std::string_view id);
  // Runs once; a later call succeeds at once.
  Result<> Shutdown(const Context& ctx);

  // Ports.
  Result<StartOrReuseResult> StartOrReuse(const Context& ctx, ProcessConfig cfg);
  void StartOrReuseAsync(const Context& ctx, ProcessConfig cfg, Callback<StartOrReuseResult> done);
  // The pids signalled: the processes listening on the TCP port, except this
  // one. Never fails; an empty list means nothing held the port.
  Result<std::vector<int>> KillProcessByPort(const Context& ctx, int port);
  void KillProcessByPortAsync(const Context& ctx, int port, Callback<std::vector<int>> done);

 private:
  std::unique_ptr<ManagerImpl> impl_;
};

std::unique_ptr<ProcessManager> NewProcessManager(ManagerConfig config);

}  // namespace zelk::process

template <>
struct fmt::formatter<zelk::process::ProcessState> : fmt::formatter<std::string_view> {
  auto format(zelk::process::ProcessState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zelk::process::ToString(s), ctx);
  }
};
