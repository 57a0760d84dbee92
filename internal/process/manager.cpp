// The process manager's registry and queries: process states, the
// one-shot Signal, the ManagedProcess record, and the manager's book of
// processes by id and project path (register, look up, list, remove). The
// lifecycle of children (spawning, output, exit, stop sequence and
// shutdown) is in manager_lifecycle.cpp.
#include "internal/process/manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/process/manager_impl.h"

namespace zelk::process {

namespace {

constexpr auto kDestructorShutdown = std::chrono::seconds(2);

// Zero marks a time not yet stored.
std::optional<SysTime> timeFromNs(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return SysTime(Nanos(ns));
}

}  // namespace

std::string_view ToString(ProcessState s) {
  switch (s) {
    case ProcessState::kPending:
      return "pending";
    case ProcessState::kStarting:
      return "starting";
    case ProcessState::kRunning:
      return "running";
    case ProcessState::kStopping:
      return "stopping";
    case ProcessState::kStopped:
      return "stopped";
    case ProcessState::kFailed:
      return "failed";
  }
  return "unknown";
}

// ---- Signal

Signal::Signal() { std::tie(ctx_, fire_) = Context::WithCancel(Context::Background()); }

// The signal is a cancellable context: firing cancels it, and a cancelled context stays so, which
// makes the event one-shot.
bool Signal::Fired() const { return ctx_.Done(); }

void Signal::Wait() const { ctx_.Wait(); }

// Waits on a context derived from ctx that the signal also cancels, so one wait ends on whichever
// comes first. If both have happened, the signal wins.
Result<> Signal::Wait(const Context& ctx) const {
  if (Fired()) return {};
  auto [either, wake] = Context::WithCancel(ctx);
  // reg must live across the wait: dropping a registration cancels its callback, and firing would
  // no longer wake this thread.
  auto reg = ctx_.OnDone(wake);
  either.Wait();
  if (Fired()) return {};
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

Context::Registration Signal::OnFire(std::function<void()> fn) const { return ctx_.OnDone(std::move(fn)); }

void Signal::Fire() const { fire_(); }

// ---- ManagedProcess

ManagedProcess::ManagedProcess(const ProcessConfig& cfg)
    : ID(cfg.ID),
      ProjectPath(cfg.ProjectPath),
      Command(cfg.Command),
      Args(cfg.Args),
      Labels(cfg.Labels),
      Timeout(cfg.Timeout > Nanos::zero() ? cfg.Timeout : Nanos::zero()),
      stdout_(NewRingBuffer(cfg.BufferSize)),
      stderr_(NewRingBuffer(cfg.BufferSize)) {
  if (cfg.Timeout > Nanos::zero()) {
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), cfg.Timeout);
  } else {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
}

std::shared_ptr<ManagedProcess> NewManagedProcess(const ProcessConfig& cfg) {
  return std::make_shared<ManagedProcess>(cfg);
}

ProcessState ManagedProcess::State() const { return static_cast<ProcessState>(state_.load()); }

void ManagedProcess::SetState(ProcessState s) { state_.store(static_cast<uint32_t>(s)); }

// Of several threads racing on the same transition, one wins. e is a local copy because a failed
// exchange overwrites it with the actual state.
bool ManagedProcess::CompareAndSwapState(ProcessState expected, ProcessState desired) {
  auto e = static_cast<uint32_t>(expected);
  return state_.compare_exchange_strong(e, static_cast<uint32_t>(desired));
}

int ManagedProcess::PID() const { return pid_.load(); }
int ManagedProcess::ExitCode() const { return exitCode_.load(); }
std::optional<SysTime> ManagedProcess::StartTime() const { return timeFromNs(startNs_.load()); }
std::optional<SysTime> ManagedProcess::EndTime() const { return timeFromNs(endNs_.load()); }

void ManagedProcess::Cancel() {
  if (cancel_) cancel_();
}

void ManagedProcess::killLeader() {
  // An unreaped pid, even a dead child's, cannot be given to another process; the lock keeps the
  // leader unreaped between the check and the kill.
  std::lock_guard lock(childMu_);
  int pid = pid_.load();
  if (pid > 0 && !reaped_) ::kill(pid, SIGKILL);
}

Result<> ManagedProcess::signalGroup(int sig) {
  int pgid = pgid_.load();
  // Unset is -1, and small values change the target: 1 would become kill(-1), which addresses
  // every process we may signal, and 0 our own group.
  if (pgid <= 1) return {};
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return {};
  return Fail(ErrnoError(errno));
}

// With start 1000 and no end, a call at 4000 gives 3000; once end is 3500 the result stays 2500.
Nanos ManagedProcess::Runtime() const {
  int64_t start = startNs_.load();
  if (start == 0) return Nanos::zero();
  int64_t end = endNs_.load();
  return Nanos((end != 0 ? end : NowUnixNanos()) - start);
}

bool ManagedProcess::IsRunning() const { return State() == ProcessState::kRunning; }

bool ManagedProcess::IsDone() const {
  auto s = State();
  return s == ProcessState::kStopped || s == ProcessState::kFailed;
}

OutputSnapshot ManagedProcess::Stdout() const { return stdout_->Snapshot(); }
OutputSnapshot ManagedProcess::Stderr() const { return stderr_->Snapshot(); }

// The snapshots are taken one after the other, so a running child may write between them.
OutputSnapshot ManagedProcess::CombinedOutput() const {
  auto out = stdout_->Snapshot();
  auto err = stderr_->Snapshot();
  out.Data += err.Data;
  out.Truncated = out.Truncated || err.Truncated;
  return out;
}

std::string ManagedProcess::Summary() const {
  auto s = State();
  switch (s) {
    case ProcessState::kPending:
    case ProcessState::kStarting:
    case ProcessState::kRunning:
    case ProcessState::kStopping:
      return std::string(ToString(s));
    case ProcessState::kStopped:
      if (ExitCode() == 0) return "passed";
      return fmt::format("stopped (exit {})", ExitCode());
    case ProcessState::kFailed:
      return fmt::format("failed (exit {})", ExitCode());
  }
  return "unknown";
}

// ---- ManagerImpl: loop, registry, children

ManagerImpl::ManagerImpl(ManagerConfig cfg) : config(cfg), ioc(std::make_shared<asio::io_context>(1)) {
  // The guard keeps run() from returning while no work is queued, so it must exist before the
  // thread starts.
  work.emplace(ioc->get_executor());
  // An exception from a handler leaves run(), so the loop logs it and enters again; a normal
  // return ends the thread.
  thread = std::thread([io = ioc] {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        Logf("[ProcessManager] event loop: {}", e.what());
      }
    }
  });
}

// The loop thread is joined first because it alone touches the children's Asio objects while it
// runs.
ManagerImpl::~ManagerImpl() {
  work.reset();
  ioc->stop();
  if (thread.joinable()) thread.join();
  // The loop is gone: whatever it still watched is finished here, so that no
  // child stays unreaped and no waiter waits for ever.
  std::set<std::shared_ptr<Child>> rest;
  {
    std::lock_guard lock(liveMu);
    rest.swap(live);
  }
  for (auto& c : rest) {
    auto& p = *c->proc;
    int pid = p.PID();
    {
      std::lock_guard lock(p.childMu_);
      // A child can be reaped and still be listed because a pipe is open; the status kept in c is
      // then used below. The pid check keeps -pid from addressing every process.
      if (!p.reaped_ && pid > 1) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        p.reaped_ = true;
        c->status = status;
        c->waitFailed = r < 0;
      }
    }
    if (!p.done_.Fired()) {
      // The record must be final before Fire, since waiters read its state and exit code as soon
      // as they wake. Uncounted children leave the failure total alone.
      if (!finishRecord(p, c->status, c->waitFailed) && c->counted) ++totalFailed;
      p.killOnCancel_.Reset();
      p.done_.Fire();
    }
  }
  // The Child objects own Asio descriptors, which must be destroyed before their context.
  rest.clear();
  ioc.reset();
}

Error ManagerImpl::exceptionError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Errorf("process manager: {}", ex.what());
  } catch (...) {
    return Error("process manager: unknown exception");
  }
}

// The zero byte, which cannot occur in a path, keeps pairs apart: path /a with id bc and path /ab
// with id c would otherwise both give /abc. With the path first, the map sorts by project, then
// id.
std::string ManagerImpl::key(std::string_view id, std::string_view projectPath) {
  std::string k(projectPath);
  k.push_back('\0');
  k.append(id);
  return k;
}

ProcessConfig ManagerImpl::withDefaults(ProcessConfig cfg) const {
  if (cfg.BufferSize <= 0) cfg.BufferSize = static_cast<int64_t>(config.MaxOutputBuffer);
  // Only an exact zero takes the default. A negative timeout passes through and the ManagedProcess
  // constructor turns it into no limit, so a caller can opt out of DefaultTimeout.
  if (cfg.Timeout == Nanos::zero() && config.DefaultTimeout > Nanos::zero()) cfg.Timeout = config.DefaultTimeout;
  return cfg;
}

Result<> ManagerImpl::registerProcess(const std::shared_ptr<ManagedProcess>& proc) {
  if (shuttingDown.load()) return Fail(Error(ErrShuttingDown));
  std::lock_guard lock(mu);
  // try_emplace leaves an existing entry untouched, so a duplicate key fails before either counter
  // moves. Removals in this file lower activeCount but not totalStarted.
  if (!processes.try_emplace(key(proc->ID, proc->ProjectPath), proc).second) return Fail(Error(ErrProcessExists));
  ++activeCount;
  ++totalStarted;
  return {};
}

bool ManagerImpl::removeExact(const std::shared_ptr<ManagedProcess>& proc) {
  std::lock_guard lock(mu);
  auto it = processes.find(key(proc->ID, proc->ProjectPath));
  // The key may by now belong to a newer record; comparing pointers keeps a late clean-up from
  // removing that one.
  if (it == processes.end() || it->second != proc) return false;
  processes.erase(it);
  --activeCount;
  return true;
}

// ---- ProcessManager

ProcessManager::ProcessManager(ManagerConfig config) : impl_(std::make_unique<ManagerImpl>(config)) {}

ProcessManager::~ProcessManager() {
  // Skipped when a shutdown has already begun, and on the loop thread, where the blocking forms
  // refuse to run.
  if (!impl_->shuttingDown.load() && !impl_->onLoopThread()) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDestructorShutdown);
    (void)Shutdown(ctx);
    cancel();
  }
  impl_.reset();
}

std::unique_ptr<ProcessManager> NewProcessManager(ManagerConfig config) {
  return std::make_unique<ProcessManager>(config);
}

Result<> ProcessManager::Register(const std::shared_ptr<ManagedProcess>& proc) { return impl_->registerProcess(proc); }

// Scans the registry because the key starts with the path. If two projects share an id, the one
// whose path sorts first is returned.
Result<std::shared_ptr<ManagedProcess>> ProcessManager::Get(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  for (auto& [k, p] : impl_->processes) {
    if (p->ID == id) return p;
  }
  return Fail(Error(ErrProcessNotFound));
}

Result<std::shared_ptr<ManagedProcess>> ProcessManager::GetByPath(std::string_view id,
                                                                  std::string_view projectPath) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->processes.find(ManagerImpl::key(id, projectPath));
  if (it == impl_->processes.end()) return Fail(Error(ErrProcessNotFound));
  return it->second;
}

// Scans in the same order as Get, so it drops the one record Get would return. The child is not
// stopped, and holders of the shared pointer keep the record.
bool ProcessManager::Remove(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->processes.begin(); it != impl_->processes.end(); ++it) {
    if (it->second->ID == id) {
      impl_->processes.erase(it);
      --impl_->activeCount;
      return true;
    }
  }
  return false;
}

bool ProcessManager::RemoveByPath(std::string_view id, std::string_view projectPath) {
  std::lock_guard lock(impl_->mu);
  if (impl_->processes.erase(ManagerImpl::key(id, projectPath)) == 0) return false;
  --impl_->activeCount;
  return true;
}

// The result is a copy, so callers can walk it without the lock while the registry changes.
std::vector<std::shared_ptr<ManagedProcess>> ProcessManager::List() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<ManagedProcess>> all;
  all.reserve(impl_->processes.size());
  for (auto& [k, p] : impl_->processes) all.push_back(p);
  return all;
}

std::vector<std::shared_ptr<ManagedProcess>> ProcessManager::ListByLabel(std::string_view key,
                                                                         std::string_view value) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<ManagedProcess>> matching;
  for (auto& [k, p] : impl_->processes) {
    if (!p->Labels) continue;
    auto it = p->Labels->find(std::string(key));
    // A missing key reads as an empty value, so a query for an empty value also matches records
    // that have labels but not this key.
    std::string_view have = it == p->Labels->end() ? std::string_view() : std::string_view(it->second);
    if (have == value) matching.push_back(p);
  }
  return matching;
}

std::shared_ptr<ManagedProcess> ProcessManager::GetByPID(int pid) const {
  std::lock_guard lock(impl_->mu);
  for (auto& [k, p] : impl_->processes) {
    // The system can reuse a pid once its process is reaped, so a finished record must not match;
    // one in state stopping does not match either.
    if (p->PID() == pid && p->State() == ProcessState::kRunning) return p;
  }
  return nullptr;
}

bool ProcessManager::IsManagedPID(int pid) const { return GetByPID(pid) != nullptr; }

int64_t ProcessManager::ActiveCount() const { return impl_->activeCount.load(); }
int64_t ProcessManager::TotalStarted() const { return impl_->totalStarted.load(); }
int64_t ProcessManager::TotalFailed() const { return impl_->totalFailed.load(); }
void ProcessManager::IncrementFailed() { ++impl_->totalFailed; }
const ManagerConfig& ProcessManager::Config() const { return impl_->config; }
bool ProcessManager::IsShuttingDown() const { return impl_->shuttingDown.load(); }

}  // namespace zelk::process
