#include "cmd/zelk/terminal_restorer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "internal/base/log.h"
#include "internal/base/task_log.h"

namespace zelk::cli::emergency {
namespace {

struct Slot {
  char bytes[2048];
  size_t size = 0;
};
Slot slots[2];
std::atomic<int> current{-1};  // the slot to write; -1: nothing
termios savedMode;
std::atomic<bool> haveMode{false};
std::mutex publishMu;

}  // namespace

void Publish(std::string_view seq) {
  std::lock_guard lock(publishMu);
  int next = current.load() == 0 ? 1 : 0;
  size_t n = std::min(seq.size(), sizeof slots[next].bytes);
  std::memcpy(slots[next].bytes, seq.data(), n);
  slots[next].size = n;
  current.store(next);
}

void SaveMode(const termios& mode) {
  savedMode = mode;
  haveMode.store(true);
}

// Nothing left to put back: the ordinary path did it.
void Disarm() {
  std::lock_guard lock(publishMu);
  current.store(-1);
  haveMode.store(false);
}

namespace {

// Async-signal-safe: write(2), tcsetattr(3) and lock-free atomics only.
void Run() {
  int i = current.exchange(-1);
  if (i >= 0) {
    const char* p = slots[i].bytes;
    size_t left = slots[i].size;
    while (left > 0) {
      ssize_t w = ::write(STDOUT_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (haveMode.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

void onFatalSignal(int sig) {
  int saved = errno;
  Run();
  // The default action, as if the handler had never been there.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void onTerminate() {
  Run();
  if (auto e = std::current_exception()) {
    try {
      Logf("zelk run ended by an exception: {}", DescribeException(e));
    } catch (...) {
    }
  }
  std::abort();
}

// A thread of the wrapper ended by an exception: the main loop is asked to
// end the child, and the run ends through its ordinary clean-up.
void onThreadFailure() { ::kill(::getpid(), SIGTERM); }

}  // namespace

Handlers::Handlers() {
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &old_[i]);
  previousTerminate = std::set_terminate(onTerminate);
  SetThreadFailureHandler(onThreadFailure);
}

Handlers::~Handlers() {
  SetThreadFailureHandler(nullptr);
  std::set_terminate(previousTerminate);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &old_[i], nullptr);
  Disarm();
}

}  // namespace zelk::cli::emergency
