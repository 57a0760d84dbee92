// The typist: the one writer to the wrapped tool's pseudo-terminal. Every
// text, key and control byte of the control server is queued here as one
// whole message and written by a single coroutine in the order queued, so
// that the messages of concurrent requests (two /type posts, a /type and an
// /event, a WebSocket key meanwhile) never interleave.
//
// Texts come from web pages and are not trusted: before typing, ESC, the C0
// controls other than line feed and tab, DEL, the C1 controls and the
// bracketed-paste markers are taken out (StripControls, typed_text.h), so a
// text cannot send escape sequences, end a paste early, erase what the user
// is writing or press Enter by itself. Keys and raw sequences are written as
// given.
//
// Texts waiting to be typed are bounded in number and bytes (a page could
// otherwise queue hours of typing); a text over the bounds is refused, not
// queued. The user can cancel what is being typed (CancelTyping): the text
// in progress stops and the waiting ones are dropped.
//
// Typing is paced with timers on the control server's event loop; each write
// runs on a thread of the typist's own, since the master blocks when the tool
// stops reading its input, and that must not stall the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/zelk/typed_text.h"

namespace zelk::cli {

// How much text may wait to be typed: messages queued or being typed, and
// their bytes (after stripping).
struct TypistLimits {
  size_t maxMessages = 16;
  size_t maxBytes = 64 * 1024;  // about five minutes of typing at 5 ms a character
};
inline constexpr const char* kTypingMaxMessagesEnv = "ZELK_RUN_TYPING_MAX_MESSAGES";
inline constexpr const char* kTypingMaxBytesEnv = "ZELK_RUN_TYPING_MAX_BYTES";
// The defaults, or what the environment sets.
TypistLimits TypistLimitsFromEnv();

class Typist {
 public:
  // ptmx is the master side of the pseudo-terminal, or -1 to write nothing.
  // Every operation but Cut, IsCut and CancelTyping runs on ioc's one thread.
  Typist(boost::asio::io_context& ioc, int ptmx, TypistLimits limits = {});
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  // Types the text with its control characters stripped, one character at
  // a time with a pause of 10 ms after each (5 ms when instant), then, when
  // enter is set, two carriage returns 100 ms and 50 ms later. Resumes when
  // the whole message has been typed (or cut short); false, at once, when
  // the text does not fit in the limits.
  boost::asio::awaitable<bool> Type(std::string text, bool enter, bool instant);
  // The same message as Type, queued without waiting for it to be typed:
  // page events are answered once they are accepted, not after typing.
  // False when the text does not fit in the limits (nothing is queued).
  bool Queue(std::string text, bool enter, bool instant);
  // Writes the bytes unchanged, in one write, in turn with the texts.
  boost::asio::awaitable<void> Send(std::string bytes);

  // Stops typing where it is: the message being typed is cut short and the
  // queued ones are dropped (their senders resume). Callable from any thread.
  void Cut() { cut_ = true; }
  bool IsCut() const { return cut_; }
  // Waits for the write in progress, after Cut.
  void Join();
  // The user's cancel: the message being typed stops where it is and the
  // queued ones are dropped (their senders resume); later messages are
  // typed as usual. Callable from any thread.
  void CancelTyping() { ++epoch_; }

 private:
  struct Message;

  boost::asio::awaitable<void> enqueue(std::shared_ptr<Message> msg);
  // Adds the message to the queue and starts the writer when it is idle.
  void push(std::shared_ptr<Message> msg);
  std::shared_ptr<Message> typed(std::string text, bool enter, bool instant);
  // Whether a typed message fits in the limits; logs a refusal.
  bool fits(const Message& msg) const;
  // The message was cancelled (or the typist cut) after it was queued.
  bool dropped(const Message& msg) const;
  // The one writer: drains the queue, then ends until the next message.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> play(const Message& msg);
  // Writes on the blocking thread and resumes when the write is done.
  boost::asio::awaitable<void> write(const Message& msg, std::string bytes);
  // The same, as a coroutine of its own for the pool (a lambda coroutine
  // with captures is miscompiled by GCC 12).
  boost::asio::awaitable<void> writeOnPool(std::string bytes, uint64_t epoch);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  // One write to the pseudo-terminal under mu_; blocking. Gives up when the
  // typist is cut or the epoch ends.
  void writeTopty(std::string_view text, uint64_t epoch);

  boost::asio::io_context& ioc_;
  int ptmx_;
  std::shared_mutex mu_;  // held for writing around every write to ptmx_
  const TypistLimits limits_;
  std::atomic<bool> cut_{false};
  // Moves on at every CancelTyping: messages of an earlier epoch are dropped.
  std::atomic<uint64_t> epoch_{0};
  boost::asio::thread_pool blocking_{1};
  // Touched only on the event loop.
  std::deque<std::shared_ptr<Message>> queue_;
  bool running_ = false;
  // Typed messages queued or being typed, and their bytes.
  size_t pendingMessages_ = 0;
  size_t pendingBytes_ = 0;
};

}  // namespace zelk::cli
