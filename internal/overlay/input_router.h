// The input router: owns the user's keyboard while the wrapper runs. Every
// byte goes on to the child's pseudo-terminal unchanged, except the hot key
// (Ctrl+P, plainly or in the kitty keyboard protocol's and xterm's
// modifyOtherKeys forms), which opens the menu, and what is typed while the
// menu, the input box or a page is open, which the router interprets
// itself: menu navigation and shortcuts, the input box's editing keys, the
// digits that open a process's output. Inside a bracketed paste nothing is
// a key: the paste goes whole to wherever it started (the child, the input
// box) or is dropped (a menu or a page is open).
//
// Actions that wait on the daemon or an AI run on the router's workers, one
// per kind (daemon requests, status refresh, the output viewer, the
// summary), so keys keep flowing to the child meanwhile and a long summary
// holds up nothing else; their results are applied to the overlay only when
// the user has not moved on.
#pragma once

#include <array>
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
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/overlay/actions.h"
#include "internal/overlay/escape_reader.h"
#include "internal/overlay/term_overlay.h"

namespace zelk::overlay {

class InputRouter {
 public:
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};
  // A bracketed paste whose end does not come within this time of its last
  // byte is taken as ended, so a lost end cannot disable the hot key.
  static constexpr std::chrono::seconds kPasteIdle{2};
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

  // Starts reading input and the workers. The end of the input ends the
  // reading, not the wrapper.
  void Start();
  // Ends the reading and the workers (a summary under way is cancelled) and
  // joins them. Safe to call more than once.
  void Stop();

  // The reader's steps, for tests that drive the router without a thread.
  void HandleBytes(std::string_view bytes);
  void HandleEscapeTimeout();
  bool EscapePending() const { return keys_.IsPending(); }
  // True when no worker has anything queued or running.
  bool WorkerIdle();

 private:
  using Job = std::function<void(const Context&)>;
  enum class Lane : int { Daemon = 0, Status = 1, Viewer = 2, Summary = 3 };
  static constexpr size_t kLanes = 4;
  struct Worker {
    std::deque<Job> jobs;
    bool busy = false;
    std::thread thread;
  };
  // Where the bytes of a bracketed paste go, decided where it starts.
  enum class PasteTarget { Child, Input, Drop };

  void readLoop();
  void workerLoop(Worker& w);
  void post(Lane lane, Job job);
  // Something escaped one of the router's own threads: logged and shown,
  // never let through to abort the wrapper with the terminal raw.
  void reportInternalError(std::string_view where, std::string_view what);

  void dispatch(EscapeSequenceReader::Key& key);
  void dispatchAll();
  void armDeadline();
  void pasteBytes(const std::string& raw);

  // Bytes for the child are gathered and written together, in order.
  void flushChild();
  bool writeToChild(std::string_view data);

  void handleMenuKey(const std::string& key);
  void handleTextKey(const std::string& key);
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
  EscapeSequenceReader keys_;
  std::vector<EscapeSequenceReader::Key> pending_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool pasting_ = false;
  // The pending ESC already went to the child.
  bool escSent_ = false;
  PasteTarget pasteTarget_ = PasteTarget::Child;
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
  std::array<Worker, kLanes> workers_;
  bool workerStop_ = false;
  Context workCtx_;
  Context::CancelFunc cancelWork_;
  // A summary runs or is queued: a second one is refused.
  std::atomic<bool> summarizing_{false};
};

}  // namespace zelk::overlay
