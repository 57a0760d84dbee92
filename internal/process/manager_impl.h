// The process manager's insides, shared by manager.cpp (registry and
// queries), manager_lifecycle.cpp (children and the stop sequence) and
// ports.cpp (port-conflict recovery): the event loop with its thread, the
// registry, and the coroutines that wait on children. Only these files
// include it, so Asio stays out of every other translation unit.
#pragma once

#include <exception>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/waitgroup.h"
#include "internal/process/manager.h"
#include "internal/process/spawn.h"

namespace zelk::process {

namespace asio = boost::asio;
template <typename T>
using Awaitable = asio::awaitable<T>;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One spawned child on the loop: its two output pipes and its pidfd. The
// descriptors are handed over as Fds and adopted by the loop thread, which
// alone touches the Asio objects.
struct Child {
  std::shared_ptr<ManagedProcess> proc;
  bool counted = true;  // in the wait group and the failure count (lookup tools are not)
  Fd outFd, errFd, exitFd;
  std::optional<asio::posix::stream_descriptor> out, err, exit;
  // Per stream: the pipe's capacity, and whether it was grown (or tried).
  int pipeSize[2] = {0, 0};
  bool pipeGrown[2] = {false, false};
  int open = 3;  // streams not yet at end of file, plus the unreaped leader
  int status = 0;
  bool waitFailed = false;
};

enum class WaitEnd { kDone, kTimeout, kContext };

struct ManagerImpl {
  explicit ManagerImpl(ManagerConfig cfg);
  ~ManagerImpl();

  ManagerConfig config;
  std::shared_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  mutable std::mutex mu;  // the registry
  std::map<std::string, std::shared_ptr<ManagedProcess>> processes;
  std::atomic<int64_t> activeCount{0};
  std::atomic<int64_t> totalStarted{0};
  std::atomic<int64_t> totalFailed{0};

  std::once_flag shutdownOnce;
  std::atomic<bool> shuttingDown{false};
  WaitGroup wg;  // every counted child

  // Children spawned and not yet finished. Not keyed by pid: once reaped, a
  // child's pid may go to a new one while the old one's pipes stay open.
  std::mutex liveMu;
  std::set<std::shared_ptr<Child>> live;

  bool onLoopThread() const { return ioc->get_executor().running_in_this_thread(); }
  static std::string key(std::string_view id, std::string_view projectPath);

  Result<> registerProcess(const std::shared_ptr<ManagedProcess>& proc);
  // Removes the key only while it still maps to this very record.
  bool removeExact(const std::shared_ptr<ManagedProcess>& proc);
  ProcessConfig withDefaults(ProcessConfig cfg) const;

  Result<> start(const std::shared_ptr<ManagedProcess>& proc);
  // Spawns a record already in state starting and hands it to the loop.
  Result<> spawnAndWatch(const std::shared_ptr<ManagedProcess>& proc, bool counted);
  void adopt(const std::shared_ptr<Child>& c);
  void drain(const std::shared_ptr<Child>& c, bool isStdout);
  // Enlarges a pipe that a read found full: its child outpaces the loop.
  void growPipe(const std::shared_ptr<Child>& c, bool isStdout, ssize_t lastRead);
  void watchExit(const std::shared_ptr<Child>& c);
  void streamEnded(const std::shared_ptr<Child>& c);
  void finish(const std::shared_ptr<Child>& c);
  // Stores end time, exit code and final state; true when the child passed.
  static bool finishRecord(ManagedProcess& p, int status, bool waitFailed);


  // The first of: the record's done, the timeout (none when nullopt), ctx.
  Awaitable<WaitEnd> waitFor(std::shared_ptr<ManagedProcess> proc, Context ctx, std::optional<Nanos> timeout);
  Awaitable<void> sleepFor(Nanos d);
  Awaitable<Result<>> stopProcess(Context ctx, std::shared_ptr<ManagedProcess> proc);
  Awaitable<Result<>> forceKill(std::shared_ptr<ManagedProcess> proc);

  Awaitable<Result<StartOrReuseResult>> startOrReuse(Context ctx, ProcessConfig cfg);
  Awaitable<Result<std::vector<int>>> killProcessByPort(Context ctx, int port);
  Awaitable<std::vector<int>> findProcessesByPortLsof(Context ctx, int port);
  Awaitable<std::vector<int>> findProcessesByPortSs(Context ctx, int port);
  Awaitable<std::vector<int>> killProcesses(std::vector<int> pids);
  // Standard output of a lookup tool that ran and exited 0.
  Awaitable<std::optional<std::string>> runTool(Context ctx, std::string command, std::vector<std::string> args);
  // The running record whose group (not only whose leader) holds pid.
  std::shared_ptr<ManagedProcess> managedHolder(int pid) const;

  // Runs op on the loop and blocks this thread until it completes.
  template <typename T>
  Result<T> runBlocking(Awaitable<Result<T>> op) {
    if (onLoopThread()) return Fail("process manager: blocking call made on its own event loop");
    std::promise<Result<T>> promise;
    auto future = promise.get_future();
    asio::co_spawn(*ioc, std::move(op), [&promise](std::exception_ptr e, Result<T> r) {
      promise.set_value(e ? Result<T>(Fail(exceptionError(e))) : std::move(r));
    });
    return future.get();
  }

  // Runs op on the loop and passes its result to done there.
  template <typename T>
  void runAsync(Awaitable<Result<T>> op, std::function<void(Result<T>)> done) {
    asio::co_spawn(*ioc, std::move(op), [done = std::move(done)](std::exception_ptr e, Result<T> r) {
      if (done) done(e ? Result<T>(Fail(exceptionError(e))) : std::move(r));
    });
  }

  static Error exceptionError(std::exception_ptr e);
};

}  // namespace zelk::process
