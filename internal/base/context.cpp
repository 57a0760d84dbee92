/*
 * Implements cancellation as a tree of shared states, each ended at most once, by a cancel
 * function, by its parent or by a process-wide timer thread. The first reason is stored under the
 * state's mutex; waiters are then woken and callbacks run with the mutex released. A derived
 * context is linked to its parent by an ordinary callback that passes the parent's reason on. The
 * links between states and the timer's queue hold weak pointers, so they do not keep a context
 * alive.
 */
#include "internal/base/context.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {

// The mutex guards the other fields except cv. Once err is set it does not change, and later
// callbacks are no longer stored.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1, so that 0 can mean "none" in runningId and in an empty Registration.
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Registration parentLink;  // our callback on the parent, dropped once we end
  // The callback being run by Cancel, so that Reset can wait for it.
  uint64_t runningId = 0;
  std::thread::id runningThread;

  void Cancel(const Error& reason) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      // Taken in the same locked section that sets err, so a callback is either in this list or
      // run by OnDone itself.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) {
      {
        std::lock_guard lock(mu);
        runningId = id;
        runningThread = std::this_thread::get_id();
      }
      // Run without the lock, since a callback may call Done, Err or OnDone on this context, which
      // lock the same mutex.
      fn();
      {
        std::lock_guard lock(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    Registration link;
    {
      std::lock_guard lock(mu);
      link = std::move(parentLink);
    }
    // Done outside the lock because it locks the parent's mutex. When the parent's Cancel led
    // here, Reset sees its own thread as the running one and does not wait for itself.
    link.Reset();
  }
};

namespace {

// One thread that fires deadlines for every context in the process, started
// at the first deadline. It is never destroyed: contexts may outlive main().
class DeadlineTimer {
  using Clock = Context::Clock;

 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] {
        // Started by whichever caller sets the first deadline, possibly
        // before the process blocks the signals it waits for (the daemon's
        // and the MCP server's sigwait): a thread with them unblocked would
        // take a SIGTERM's default action and end the process.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        loop();
      }).detach();
      started_ = true;
    }
    // The thread has to be woken only for a new earliest deadline; otherwise its present wait
    // already ends early enough.
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(state));
    if (earliest) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      // Released before Cancel because callbacks run there, and one that sets a deadline would
      // lock mu_ again through Add.
      lock.unlock();
      if (state) state->Cancel(Error(ErrDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    std::erase_if(state->callbacks, [&](const auto& cb) { return cb.first == id_; });
    // A callback already running on another thread may still use what the
    // owner is about to destroy: wait for it to return.
    state->cv.wait(lock, [&] {
      // A callback may drop its own registration; waiting for itself would deadlock, so its own
      // thread passes.
      return state->runningId != id_ || state->runningThread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = state;
  // The callback is stored in the parent's state, so a strong pointer to the parent would form a
  // cycle and leak it.
  auto link = parent.OnDone([weak, parent = std::weak_ptr<State>(parent.state_)] {
    auto s = weak.lock();
    auto p = parent.lock();
    if (s && p) {
      std::optional<Error> reason;
      {
        std::lock_guard lock(p->mu);
        reason = p->err;
      }
      s->Cancel(reason.value_or(Error(ErrCanceled)));
    }
  });
  {
    std::lock_guard lock(state->mu);
    // If the parent had already ended, OnDone ran the callback at once and the new state has a
    // reason; there is no link to keep then.
    if (!state->err) state->parentLink = std::move(link);
  }
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(Error(ErrCanceled));
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool sooner;
  {
    std::lock_guard lock(ctx.state_->mu);
    sooner = !ctx.state_->deadline || deadline < *ctx.state_->deadline;
    if (sooner) ctx.state_->deadline = deadline;
  }
  // With a parent ending in 30ms and 10s asked for here, no timer entry is added: the parent's end
  // reaches this context through the link.
  if (sooner) {
    if (Clock::now() >= deadline) ctx.state_->Cancel(Error(ErrDeadlineExceeded));
    else DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, when, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // Reached only when the context has ended, with the lock released and fn not yet moved from.
  fn();
  return {};
}

}  // namespace zelk
