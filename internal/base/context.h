// Context: a cancellation signal with an optional deadline, shared by a tree
// of operations. Threads block on Wait/WaitFor; coroutines and event-loop
// code register an OnDone callback (for example one that cancels a timer or
// closes a socket on their executor). Cancelling a context cancels every
// context derived from it. Copies share one state; all members are safe to
// call from any thread. Deadlines are fired by one timer thread for the whole
// process, started at the first deadline: the one thread of ours that has no
// owner to join it, since a context may be used until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace zelk {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;
  struct State;

  // Unregisters an OnDone callback when destroyed (or on Reset()); when the
  // callback is already running on another thread, waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that is never cancelled and has no deadline.
  Context();
  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and this one applies.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the time has passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Calls fn once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zelk
