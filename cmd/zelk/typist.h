// The typist: the one writer to the wrapped tool's pseudo-terminal. Every
// text, key and control byte of the control server is queued here as one
// whole message and written by a single coroutine in the order queued, so
// that the messages of concurrent requests (two /type posts, a /type and an
// /event, a WebSocket key meanwhile) never interleave.
//
// Texts come from web pages and are not trusted: before typing, ESC, the C0
// controls other than line feed and tab, the C1 controls and the
// bracketed-paste markers are taken out (StripControls), so a text cannot
// send escape sequences, end a paste early or press Enter by itself. Keys
// and raw sequences are written as given.
//
// Typing is paced with timers on the control server's event loop; each write
// runs on a thread of the typist's own, since the master blocks when the tool
// stops reading its input, and that must not stall the loop.
#pragma once

#include <atomic>
#include <chrono>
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

namespace zelk::cli {

// The text without ESC, C0 controls other than LF and TAB, C1 controls
// (U+0080 to U+009F) and the bracketed-paste markers ESC [ 200 ~ and
// ESC [ 201 ~; invalid UTF-8 bytes become U+FFFD.
std::string StripControls(std::string_view text);

class Typist {
 public:
  // ptmx is the master side of the pseudo-terminal, or -1 to write nothing.
  // Every operation but Cut and IsCut runs on ioc's one thread.
  Typist(boost::asio::io_context& ioc, int ptmx);
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  // Types the text with its control characters stripped, one character at
  // a time with a pause of 10 ms after each (5 ms when instant), then, when
  // enter is set, two carriage returns 100 ms and 50 ms later. Resumes when
  // the whole message has been typed (or cut short).
  boost::asio::awaitable<void> Type(std::string text, bool enter, bool instant);
  // The same message as Type, queued without waiting for it to be typed:
  // page events are answered once they are accepted, not after typing.
  void Queue(std::string text, bool enter, bool instant);
  // Writes the bytes unchanged, in one write, in turn with the texts.
  boost::asio::awaitable<void> Send(std::string bytes);

  // Stops typing where it is: the message being typed is cut short and the
  // queued ones are dropped (their senders resume). Callable from any thread.
  void Cut() { cut_ = true; }
  bool IsCut() const { return cut_; }
  // Waits for the write in progress, after Cut.
  void Join();

 private:
  struct Message;

  boost::asio::awaitable<void> enqueue(std::shared_ptr<Message> msg);
  // Adds the message to the queue and starts the writer when it is idle.
  void push(std::shared_ptr<Message> msg);
  std::shared_ptr<Message> typed(std::string text, bool enter, bool instant);
  // The one writer: drains the queue, then ends until the next message.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> play(const Message& msg);
  // Writes on the blocking thread and resumes when the write is done.
  boost::asio::awaitable<void> write(std::string bytes);
  // The same, as a coroutine of its own for the pool (a lambda coroutine
  // with captures is miscompiled by GCC 12).
  boost::asio::awaitable<void> writeOnPool(std::string bytes);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  // One write to the pseudo-terminal under mu_; blocking.
  void writeTopty(std::string_view text);

  boost::asio::io_context& ioc_;
  int ptmx_;
  std::shared_mutex mu_;  // held for writing around every write to ptmx_
  std::atomic<bool> cut_{false};
  boost::asio::thread_pool blocking_{1};
  // Touched only on the event loop.
  std::deque<std::shared_ptr<Message>> queue_;
  bool running_ = false;
};

}  // namespace zelk::cli
