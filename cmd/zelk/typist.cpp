/*
 * Type, Queue and Send each wrap their input in a Message and push it; run takes messages off the
 * front, play splits and paces them, and write hands each piece to the one-thread pool, where
 * writeTopty may block. The queue and its counters need no lock because the event loop alone
 * touches them. cut_ and epoch_ are atomics read on both threads, so a cancel is noticed between
 * characters and also while a write waits for room.
 */
#include "cmd/zelk/typist.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/env_setting.h"
#include "internal/base/task_log.h"
#include "internal/base/utf8.h"

namespace zelk::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Errors come back as values: cancelling the done timer, which is how a sender is woken, would
// otherwise throw in enqueue.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}  // namespace

// A whole message: a text typed one character at a time, or bytes written at
// once. done wakes the sender once the message is over.
struct Typist::Message {
  Message(asio::io_context& ioc, std::string b) : bytes(std::move(b)), done(ioc, asio::steady_timer::time_point::max()) {}
  std::string bytes;
  uint64_t epoch = 0;  // the typist's epoch when queued
  bool typed = false;
  bool enter = false;
  std::chrono::milliseconds gap{0};
  asio::steady_timer done;
  bool finished = false;
};

TypistLimits TypistLimitsFromEnv() {
  TypistLimits l;
  l.maxMessages = PositiveFromEnv(kTypingMaxMessagesEnv, l.maxMessages);
  l.maxBytes = PositiveFromEnv(kTypingMaxBytesEnv, l.maxBytes);
  return l;
}

Typist::Typist(asio::io_context& ioc, int ptmx, TypistLimits limits) : ioc_(ioc), ptmx_(ptmx), limits_(limits) {}

Typist::~Typist() {
  // Set before the join: a writeTopty waiting for room sees it after its 50 ms poll, even when the
  // tool has stopped reading.
  cut_ = true;
  blocking_.join();
}

void Typist::Join() { blocking_.join(); }

std::shared_ptr<Typist::Message> Typist::typed(std::string text, bool enter, bool instant) {
  auto msg = std::make_shared<Message>(ioc_, StripControls(text));
  msg->typed = true;
  msg->enter = enter;
  msg->gap = instant ? 5ms : 10ms;
  return msg;
}

bool Typist::dropped(const Message& msg) const { return cut_ || msg.epoch != epoch_; }

// With 65000 bytes pending and the default limit of 65536, a text of 536 bytes still fits and one
// of 537 is refused. Only typed texts are counted, so Send is never refused.
bool Typist::fits(const Message& msg) const {
  if (pendingMessages_ < limits_.maxMessages && pendingBytes_ + msg.bytes.size() <= limits_.maxBytes) return true;
  Logf("[Overlay] typing queue full ({} messages, {} bytes waiting; at most {} and {}): refused a text of {} bytes",
       pendingMessages_, pendingBytes_, limits_.maxMessages, limits_.maxBytes, msg.bytes.size());
  return false;
}

asio::awaitable<bool> Typist::Type(std::string text, bool enter, bool instant) {
  auto msg = typed(std::move(text), enter, instant);
  if (!fits(*msg)) co_return false;
  co_await enqueue(std::move(msg));
  co_return true;
}

bool Typist::Queue(std::string text, bool enter, bool instant) {
  auto msg = typed(std::move(text), enter, instant);
  if (!fits(*msg)) return false;
  push(std::move(msg));
  return true;
}

asio::awaitable<void> Typist::Send(std::string bytes) {
  auto msg = std::make_shared<Message>(ioc_, std::move(bytes));
  co_await enqueue(std::move(msg));
}

void Typist::push(std::shared_ptr<Message> msg) {
  // Stamped here, a message queued at epoch 0 is dropped once CancelTyping makes it 1, while the
  // next one gets 1 and is typed.
  msg->epoch = epoch_;
  if (msg->typed) {
    ++pendingMessages_;
    pendingBytes_ += msg->bytes.size();
  }
  queue_.push_back(std::move(msg));
  if (!running_) {
    running_ = true;
    asio::co_spawn(ioc_, run(), LogIfThrown("[Overlay] typist"));
  }
}

asio::awaitable<void> Typist::enqueue(std::shared_ptr<Message> msg) {
  // The copy kept here holds the timer alive during the wait, after run lets go of its own.
  push(msg);
  // The loop has one thread: nothing can finish the message between this
  // test and the wait.
  if (!msg->finished) co_await msg->done.async_wait(kToken);
}

asio::awaitable<void> Typist::run() {
  while (!queue_.empty()) {
    std::shared_ptr<Message> msg = queue_.front();
    queue_.pop_front();
    if (!dropped(*msg)) co_await play(*msg);
    // Dropped messages pass here too, so that their share of the limits is given back and their
    // senders resume.
    if (msg->typed) {
      --pendingMessages_;
      pendingBytes_ -= msg->bytes.size();
    }
    msg->finished = true;
    msg->done.cancel();
  }
  // No suspension lies between the empty test and this line, so a push either finds the loop still
  // draining or starts a new one.
  running_ = false;
}

asio::awaitable<void> Typist::play(const Message& msg) {
  if (!msg.typed) {
    if (!msg.bytes.empty()) co_await write(msg, msg.bytes);
    co_return;
  }
  std::string_view rest = msg.bytes;
  while (!rest.empty()) {
    if (dropped(msg)) co_return;
    co_await write(msg, std::string(TakeUTF8Character(rest)));
    co_await pause(msg.gap);
  }
  if (!msg.enter || dropped(msg)) co_return;
  // Two carriage returns: some tools take the first as the end of a paste.
  co_await pause(100ms);
  co_await write(msg, "\r");
  co_await pause(50ms);
  co_await write(msg, "\r");
}

asio::awaitable<void> Typist::write(const Message& msg, std::string bytes) {
  if (dropped(msg) || ptmx_ < 0) co_return;
  co_await asio::co_spawn(blocking_, writeOnPool(std::move(bytes), msg.epoch), kToken);
}

asio::awaitable<void> Typist::writeOnPool(std::string bytes, uint64_t epoch) {
  writeTopty(bytes, epoch);
  co_return;
}

asio::awaitable<void> Typist::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kToken);
}

void Typist::writeTopty(std::string_view text, uint64_t epoch) {
  if (ptmx_ < 0) return;
  std::unique_lock lock(mu_);
  while (!text.empty() && !cut_ && epoch == epoch_) {
    // Wait for room in slices, so that a tool that stopped reading does not
    // hold Stop up; a failed write is ignored.
    pollfd p{ptmx_, POLLOUT, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::write(ptmx_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A write may take only part: of 10 bytes with 4 taken, the other 6 go round again, unless the
    // message is cut or cancelled meanwhile.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zelk::cli
