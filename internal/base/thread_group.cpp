#include "internal/base/thread_group.h"

#include <optional>
#include <system_error>

namespace zelk {

ThreadGroup::~ThreadGroup() { Wait(); }

Result<> ThreadGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::optional<Error> failed;
  {
    // Held while the thread starts, so that its "done" waits for its own
    // handle to be stored.
    std::lock_guard lock(mu_);
    finished = takeFinished();
    auto self = members_.emplace(members_.end());
    try {
      self->thread = std::thread([this, self, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        self->done = true;
        memberDone_.notify_all();
      });
    } catch (const std::system_error& e) {
      members_.erase(self);
      failed = Errorf("cannot start a thread: {}", e.what());
    }
  }
  // A finished task's thread has only its return left to do.
  for (auto& t : finished) t.join();
  if (failed) return Fail(*failed);
  return {};
}

std::vector<std::thread> ThreadGroup::takeFinished() {
  std::vector<std::thread> finished;
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

Result<> ThreadGroup::Wait(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    memberDone_.notify_all();
  });
  std::vector<std::thread> finished;
  bool all;
  {
    std::unique_lock lock(mu_);
    auto allDone = [&] {
      for (const auto& m : members_) {
        if (!m.done) return false;
      }
      return true;
    };
    memberDone_.wait(lock, [&] { return allDone() || ctx.Done(); });
    all = allDone();
    finished = takeFinished();
  }
  for (auto& t : finished) t.join();
  if (all) return {};
  return Fail(*ctx.Err());
}

void ThreadGroup::Wait() {
  for (;;) {
    // Moved out whole: a member's node stays valid for its thread to mark
    // done, and threads that start meanwhile are taken in the next round.
    std::list<Member> all;
    {
      std::lock_guard lock(mu_);
      all.swap(members_);
    }
    if (all.empty()) return;
    for (auto& m : all) m.thread.join();
  }
}

}  // namespace zelk
