// The input router: owns the user's keyboard while the wrapper runs. Every
// byte goes on to the child's pseudo-terminal, except the hot key (Ctrl+P),
// which opens the menu, and what is typed while the menu, the input box or
// a page is open, which the router interprets itself: menu navigation and
// shortcuts, the input box's editing keys, the digits that open a
// process's output.
//
// Actions that wait on the daemon or an AI (a bash command, the summary,
// connecting, fetching output or scripts) run on the router's worker
// thread, so keys keep flowing to the child meanwhile; their results are
// applied to the overlay only when the user has not moved on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/overlay/actions.h"
#include "internal/overlay/escape_reader.h"
#include "internal/overlay/term_overlay.h"

namespace zelk::overlay {

class InputRouter {
 public:
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};
  static constexpr std::chrono::seconds kSummaryTimeout{120};
  static constexpr int kViewerTailLines = 100;

  // input is read (standard input in the wrapper), ptmx written; neither is
  // owned. overlay must outlive the router.
  InputRouter(int input, int ptmx, Overlay& overlay, char hotkey);
  ~InputRouter() { Stop(); }
  InputRouter(const InputRouter&) = delete;
  InputRouter& operator=(const InputRouter&) = delete;

  void SetBashRunner(std::shared_ptr<BashRunner> r) { bash_ = std::move(r); }
  void SetOutputFetcher(std::shared_ptr<ProcessOutputFetcher> f) { fetcher_ = std::move(f); }
  void SetDaemonConnector(std::shared_ptr<DaemonConnector> c) { connector_ = std::move(c); }
  void SetDaemonActions(std::shared_ptr<DaemonActions> a) { actions_ = std::move(a); }
  void SetSummarizer(std::shared_ptr<StatusSummarizer> s) { summarizer_ = std::move(s); }
  // An immediate status poll (the status fetcher's Refresh).
  void SetRefresh(std::function<void()> refresh) { refresh_ = std::move(refresh); }
  // Types a text into the wrapped tool as one paste, without submitting it.
  void SetPaste(std::function<void(std::string)> paste) { paste_ = std::move(paste); }
  // Stops what pages are typing into the tool ("Cancel typing").
  void SetCancelTyping(std::function<void()> cancel) { cancelTyping_ = std::move(cancel); }

  // Starts reading input and the worker. The end of the input ends the
  // reading, not the wrapper.
  void Start();
  // Ends the reading and the worker (a summary under way is cancelled) and
  // joins both. Safe to call more than once.
  void Stop();

  // The reader's steps, for tests that drive the router without a thread.
  void HandleBytes(std::string_view bytes);
  void HandleEscapeTimeout();
  bool EscapePending() const { return escReader_.IsPending(); }
  // True when the worker has nothing queued or running.
  bool WorkerIdle();

 private:
  void readLoop();
  void workerLoop();
  void post(std::function<void(const Context&)> job);

  // Bytes for the child are gathered and written together, in order.
  void flushChild();
  bool writeToChild(std::string_view data);

  void handleMenuKey(const std::string& key);
  void handleTextInput(char b);
  // The caller holds the overlay's lock; returns an action to run after it
  // is released (empty for none).
  std::function<void()> executeMenuItemLocked(const MenuItem& item);
  void pushMenuLocked(Menu menu);
  void showProcessViewer(int n);
  void showProcessOutput(const std::string& id);
  void summarize();

  const int input_;
  const int ptmx_;
  Overlay& overlay_;
  const char hotkey_;
  EscapeSequenceReader escReader_;
  std::optional<std::chrono::steady_clock::time_point> escDeadline_;
  // Set when a key closed a page or the input box: the rest of its bytes
  // (an arrow's "[A") are dropped, not passed to the child.
  bool dropRest_ = false;
  std::string toChild_;

  std::shared_ptr<BashRunner> bash_;
  std::shared_ptr<ProcessOutputFetcher> fetcher_;
  std::shared_ptr<DaemonConnector> connector_;
  std::shared_ptr<DaemonActions> actions_;
  std::shared_ptr<StatusSummarizer> summarizer_;
  std::function<void()> refresh_;
  std::function<void(std::string)> paste_;
  std::function<void()> cancelTyping_;

  Fd stop_;
  std::atomic<bool> stopped_{false};
  std::thread reader_;

  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void(const Context&)>> jobs_;
  bool working_ = false;
  bool workerStop_ = false;
  Context workCtx_;
  Context::CancelFunc cancelWork_;
  std::thread worker_;
};

}  // namespace zelk::overlay
