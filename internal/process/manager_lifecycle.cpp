// The process manager's lifecycle of children: starting and spawning,
// draining their output, noticing their exit, and the stop sequence (the
// process group signalled, a grace period, then SIGKILL), restart and the
// manager's shutdown. The registry and queries are in manager.cpp.
#include "internal/process/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "internal/base/log.h"
#include "internal/process/manager_impl.h"

namespace zelk::process {

namespace {

// Reads of one stream per turn of the loop before the others get theirs.
constexpr int kMaxReadsPerTurn = 16;
// The pipe capacity given to a stream that fills its pipe: a child that
// writes faster than we read then wakes us once per 256 KiB, not 64 KiB.
// Only such streams get it, so quiet children cost the user's pipe quota
// (fs.pipe-user-pages-soft) no more than any other pipe.
constexpr int kLargePipe = 256 * 1024;
constexpr auto kDefaultGrace = std::chrono::seconds(5);
constexpr auto kForceKillWait = std::chrono::milliseconds(100);
constexpr auto kAggressiveBelow = std::chrono::seconds(3);
// Only when a pidfd cannot be watched (the kernel refused to add it).
constexpr auto kExitPollPeriod = std::chrono::milliseconds(50);

}  // namespace

// ---- ManagerImpl: starting and watching children

Result<> ManagerImpl::start(const std::shared_ptr<ManagedProcess>& proc) {
  if (shuttingDown.load()) return Fail(Error(ErrShuttingDown));
  if (!proc->CompareAndSwapState(ProcessState::kPending, ProcessState::kStarting)) {
    return Fail("{}: cannot start process {} (state: {})", Error(ErrInvalidState), proc->ID, proc->State());
  }
  if (auto r = registerProcess(proc); !r) {
    proc->SetState(ProcessState::kPending);
    return r;
  }
  return spawnAndWatch(proc, true);
}

Result<> ManagerImpl::spawnAndWatch(const std::shared_ptr<ManagedProcess>& proc, bool counted) {
  auto spawned = SpawnChild(proc->Command, proc->Args, proc->ProjectPath);
  if (!spawned) {
    proc->SetState(ProcessState::kFailed);
    if (counted) ++totalFailed;
    // Nothing will ever end this record: fire its signal now so that no
    // waiter waits for it.
    proc->done_.Fire();
    return Fail("failed to start process {}: {}", proc->ID, spawned.error());
  }
  int pid = spawned->pid;
  auto c = std::make_shared<Child>();
  c->proc = proc;
  c->counted = counted;
  c->outFd = std::move(spawned->stdoutRead);
  c->errFd = std::move(spawned->stderrRead);
  c->exitFd = std::move(spawned->pidfd);

  proc->startNs_.store(NowUnixNanos());
  {
    std::lock_guard lock(proc->childMu_);
    proc->pid_.store(pid);
    proc->pgid_.store(pid);
  }
  proc->killOnCancel_ = proc->ctx_.OnDone([weak = std::weak_ptr<ManagedProcess>(proc)] {
    if (auto p = weak.lock()) p->killLeader();
  });
  proc->SetState(ProcessState::kRunning);
  if (counted) wg.Add();
  {
    std::lock_guard lock(liveMu);
    live.insert(c);
  }
  asio::post(*ioc, [this, c] { adopt(c); });
  return {};
}

void ManagerImpl::adopt(const std::shared_ptr<Child>& c) {
  auto take = [this](std::optional<asio::posix::stream_descriptor>& d, Fd& fd) {
    boost::system::error_code ec;
    d.emplace(*ioc);
    d->assign(fd.get(), ec);
    if (ec) {
      d.reset();
      return false;
    }
    fd.release();
    return true;
  };
  bool outOk = take(c->out, c->outFd);
  bool errOk = take(c->err, c->errFd);
  // A pidfd the loop cannot watch (it can only fail for want of kernel
  // memory) is polled instead, so that the child is still reaped.
  take(c->exit, c->exitFd);
  c->exitFd.Close();
  watchExit(c);
  if (outOk)
    drain(c, true);
  else
    streamEnded(c);
  if (errOk)
    drain(c, false);
  else
    streamEnded(c);
}

void ManagerImpl::drain(const std::shared_ptr<Child>& c, bool isStdout) {
  auto& d = isStdout ? c->out : c->err;
  if (!d || !d->is_open()) return;
  RingBuffer& sink = isStdout ? *c->proc->stdout_ : *c->proc->stderr_;
  int fd = d->native_handle();
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    ssize_t n = sink.ReadFrom(fd);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) growPipe(c, isStdout, n);
    // A read shorter than asked found the pipe empty (a pipe holds less
    // than a buffer), as does EAGAIN: Asio's edge-triggered watch reports
    // the next write, so there is no need to ask again.
    if ((n > 0 && n < sink.Cap()) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      d->async_wait(asio::posix::descriptor_base::wait_read,
                    [this, c, isStdout](boost::system::error_code) { drain(c, isStdout); });
      return;
    }
    if (n > 0) continue;
    // End of file, or an error that ends the stream just the same.
    boost::system::error_code ec;
    d->close(ec);
    streamEnded(c);
    return;
  }
  asio::post(*ioc, [this, c, isStdout] { drain(c, isStdout); });
}

void ManagerImpl::growPipe(const std::shared_ptr<Child>& c, bool isStdout, ssize_t lastRead) {
  int i = isStdout ? 0 : 1;
  if (c->pipeGrown[i]) return;
  auto& d = isStdout ? c->out : c->err;
  if (c->pipeSize[i] == 0) c->pipeSize[i] = ::fcntl(d->native_handle(), F_GETPIPE_SZ);
  if (lastRead < c->pipeSize[i]) return;
  c->pipeGrown[i] = true;
  RingBuffer& sink = isStdout ? *c->proc->stdout_ : *c->proc->stderr_;
  int want = static_cast<int>(std::min<int64_t>(kLargePipe, sink.Cap()));
  // Refused (EPERM) when the user's pipe quota is spent: the stream then
  // keeps its pipe, which is fine.
  if (want > c->pipeSize[i]) ::fcntl(d->native_handle(), F_SETPIPE_SZ, want);
}

void ManagerImpl::watchExit(const std::shared_ptr<Child>& c) {
  auto check = [this, c](boost::system::error_code) {
    auto& p = *c->proc;
    int pid = p.PID();
    int status = 0;
    pid_t r;
    {
      std::lock_guard lock(p.childMu_);
      do r = ::waitpid(pid, &status, WNOHANG);
      while (r < 0 && errno == EINTR);
      if (r != 0) p.reaped_ = true;
    }
    if (r == 0) {
      // Not exited after all: the edge-triggered watch would not report
      // this pidfd again, so poll from here on.
      if (c->exit) {
        boost::system::error_code ec;
        c->exit->close(ec);
      }
      watchExit(c);
      return;
    }
    // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray waitpid);
    // the exit status is lost.
    c->waitFailed = r < 0;
    c->status = status;
    if (c->exit) {
      boost::system::error_code ec;
      c->exit->close(ec);
    }
    streamEnded(c);
  };
  if (c->exit && c->exit->is_open()) {
    c->exit->async_wait(asio::posix::descriptor_base::wait_read, check);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(*ioc, kExitPollPeriod);
  timer->async_wait([timer, check](boost::system::error_code ec) { check(ec); });
}

void ManagerImpl::streamEnded(const std::shared_ptr<Child>& c) {
  if (--c->open == 0) finish(c);
}

bool ManagerImpl::finishRecord(ManagedProcess& p, int status, bool waitFailed) {
  p.endNs_.store(NowUnixNanos());
  bool exited = !waitFailed && WIFEXITED(status);
  bool ok = exited && WEXITSTATUS(status) == 0;
  p.exitCode_.store(exited ? WEXITSTATUS(status) : -1);
  p.SetState(ok ? ProcessState::kStopped : ProcessState::kFailed);
  return ok;
}

void ManagerImpl::finish(const std::shared_ptr<Child>& c) {
  auto& p = *c->proc;
  if (!finishRecord(p, c->status, c->waitFailed) && c->counted) ++totalFailed;
  p.killOnCancel_.Reset();
  p.done_.Fire();
  {
    std::lock_guard lock(liveMu);
    live.erase(c);
  }
  if (c->counted) wg.Done();
}

// ---- Waiting and stopping (loop coroutines)

Awaitable<WaitEnd> ManagerImpl::waitFor(std::shared_ptr<ManagedProcess> proc, Context ctx,
                                        std::optional<Nanos> timeout) {
  auto timer = std::make_shared<asio::steady_timer>(*ioc);
  if (timeout)
    timer->expires_after(*timeout);
  else
    timer->expires_at(asio::steady_timer::time_point::max());
  // The callbacks run on whatever thread fires them; the timer belongs to
  // the loop, so they only post its cancellation there.
  auto wake = [weak = std::weak_ptr<asio::io_context>(ioc), timer] {
    if (auto io = weak.lock()) asio::post(*io, [timer] { timer->cancel(); });
  };
  auto onDone = proc->Done().OnFire(wake);
  auto onCtx = ctx.OnDone(wake);
  for (;;) {
    if (proc->Done().Fired()) co_return WaitEnd::kDone;
    if (ctx.Done()) co_return WaitEnd::kContext;
    if (timeout && asio::steady_timer::clock_type::now() >= timer->expiry()) co_return WaitEnd::kTimeout;
    co_await timer->async_wait(kNoThrow);
  }
}

Awaitable<void> ManagerImpl::sleepFor(Nanos d) {
  asio::steady_timer timer(*ioc, d);
  co_await timer.async_wait(kNoThrow);
}

Awaitable<Result<>> ManagerImpl::stopProcess(Context ctx, std::shared_ptr<ManagedProcess> proc) {
  if (proc->IsDone()) co_return Result<>{};
  if (proc->CompareAndSwapState(ProcessState::kRunning, ProcessState::kStopping)) {
    proc->Cancel();
    if (!ctx.Done()) {
      if (proc->PID() > 0) (void)proc->signalGroup(SIGTERM);
      Nanos grace = config.GracefulTimeout > Nanos::zero() ? config.GracefulTimeout : Nanos(kDefaultGrace);
      if (co_await waitFor(proc, ctx, grace) == WaitEnd::kDone) co_return Result<>{};
    }
    co_return co_await forceKill(proc);
  }
  auto s = proc->State();
  if (s == ProcessState::kStopped || s == ProcessState::kFailed) co_return Result<>{};
  if (s != ProcessState::kStopping) {
    co_return Fail("{}: cannot stop process {} (state: {})", Error(ErrInvalidState), proc->ID, s);
  }
  if (co_await waitFor(proc, ctx, std::nullopt) == WaitEnd::kDone) co_return Result<>{};
  co_return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

Awaitable<Result<>> ManagerImpl::forceKill(std::shared_ptr<ManagedProcess> proc) {
  if (proc->PID() > 0) {
    // The leader too, by pid, in case it moved itself out of its group.
    proc->Cancel();
    if (auto r = proc->signalGroup(SIGKILL); !r) {
      co_return Fail("failed to force kill process {}: {}", proc->ID, r.error());
    }
  }
  co_await waitFor(proc, Context::Background(), Nanos(kForceKillWait));
  co_return Result<>{};
}

// ---- ProcessManager: lifecycle

Result<> ProcessManager::Start(const Context&, const std::shared_ptr<ManagedProcess>& proc) {
  return impl_->start(proc);
}

Result<std::shared_ptr<ManagedProcess>> ProcessManager::StartCommand(const Context&, ProcessConfig cfg) {
  auto proc = NewManagedProcess(impl_->withDefaults(std::move(cfg)));
  if (auto r = impl_->start(proc); !r) return Fail(r.error());
  return proc;
}

Result<int> ProcessManager::RunSync(const Context& ctx, ProcessConfig cfg) {
  if (impl_->onLoopThread()) return Fail("process manager: blocking call made on its own event loop");
  auto proc = StartCommand(ctx, std::move(cfg));
  if (!proc) return Fail(proc.error());
  if ((*proc)->Done().Wait(ctx)) return (*proc)->ExitCode();
  (void)StopProcess(ctx, *proc);
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

Result<> ProcessManager::Stop(const Context& ctx, std::string_view id) {
  auto proc = Get(id);
  if (!proc) return Fail(proc.error());
  return StopProcess(ctx, *proc);
}

Result<> ProcessManager::StopProcess(const Context& ctx, std::shared_ptr<ManagedProcess> proc) {
  return impl_->runBlocking(impl_->stopProcess(ctx, std::move(proc)));
}

void ProcessManager::StopProcessAsync(const Context& ctx, std::shared_ptr<ManagedProcess> proc, Callback<void> done) {
  impl_->runAsync(impl_->stopProcess(ctx, std::move(proc)), std::move(done));
}

Result<std::shared_ptr<ManagedProcess>> ProcessManager::Restart(const Context& ctx, std::string_view id) {
  auto old = Get(id);
  if (!old) return Fail(old.error());
  auto& p = *old;
  if (auto r = StopProcess(ctx, p); !r) return Fail(Wrap("failed to stop process for restart: %w", r.error()));
  RemoveByPath(p->ID, p->ProjectPath);
  ProcessConfig cfg{.ID = p->ID,
                    .ProjectPath = p->ProjectPath,
                    .Command = p->Command,
                    .Args = p->Args,
                    .Labels = p->Labels,
                    .BufferSize = p->BufferSize(),
                    .Timeout = p->Timeout};
  auto fresh = NewManagedProcess(cfg);
  if (auto r = impl_->start(fresh); !r) return Fail(Wrap("failed to start process after restart: %w", r.error()));
  return fresh;
}

Result<> ProcessManager::Shutdown(const Context& ctx) {
  auto& m = *impl_;
  if (m.onLoopThread()) return Fail("process manager: blocking call made on its own event loop");
  bool first = false;
  std::call_once(m.shutdownOnce, [&] { first = true; });
  if (!first) return {};
  m.shuttingDown.store(true);

  auto deadline = ctx.Deadline();
  bool aggressive = deadline && *deadline - Context::Clock::now() < kAggressiveBelow;
  struct Stops {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<Error> errs;
  };
  auto stops = std::make_shared<Stops>();
  std::vector<std::shared_ptr<ManagedProcess>> running;
  for (auto& p : List()) {
    if (p->State() == ProcessState::kRunning) running.push_back(p);
  }
  stops->left = running.size();
  for (auto& p : running) {
    auto op = aggressive ? m.forceKill(p) : m.stopProcess(ctx, p);
    asio::co_spawn(*m.ioc, std::move(op), [stops](std::exception_ptr e, Result<> r) {
      std::lock_guard lock(stops->mu);
      if (e)
        stops->errs.push_back(ManagerImpl::exceptionError(e));
      else if (!r)
        stops->errs.push_back(r.error());
      if (--stops->left == 0) stops->cv.notify_all();
    });
  }

  std::optional<Error> result;
  {
    auto wake = ctx.OnDone([stops] {
      std::lock_guard lock(stops->mu);
      stops->cv.notify_all();
    });
    std::unique_lock lock(stops->mu);
    stops->cv.wait(lock, [&] { return stops->left == 0 || ctx.Done(); });
    if (stops->left > 0) result = ctx.Err();
  }
  // A child whose pipes a detached descendant still holds must not keep
  // Shutdown from returning: this wait ends with ctx.
  (void)m.wg.Wait(ctx);

  std::vector<Error> errs;
  {
    std::lock_guard lock(stops->mu);
    errs = stops->errs;
  }
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  if (result) return Fail(*result);
  return {};
}

}  // namespace zelk::process
