/*
 * Reads the user's terminal on one thread, cuts the bytes into keys and sends each key, by the
 * overlay's state, to the child through ptmx_ or to the open menu, page or input box. Menu actions
 * that may take long are queued as jobs, and each lane has its own worker thread, so keys are
 * still read meanwhile. The key state (keys_, pending_, toChild_, deadline_) is used without a
 * lock by the reading thread, while the menu and input box are changed under overlay_.mu_ and the
 * job queues under workMu_. Methods ending in Locked expect overlay_.mu_ to be held. Start
 * launches the threads, and Stop ends the reader before the workers.
 */
#include "internal/overlay/input_router.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/overlay/text.h"

namespace zelk::overlay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kSummaryBusy = "Summarizing\u2026";
// What the input box holds at most: a command or a URL, not a pasted file.
constexpr size_t kMaxInput = 4096;

// A text for the tool's prompt: no control sequences, one line, so that
// nothing in it can submit it.
std::string oneLine(std::string_view text) {
  // A run of spaces and newlines is remembered in space and written as one blank just before the
  // next character. So leading and trailing runs vanish: "  a \n b " becomes "a b".
  std::string plain = StripControlSequences(text);
  std::string out;
  bool space = false;
  for (char c : plain) {
    if (c == '\n' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Skips blank lines and indentation first, so "\n  Done\nmore" gives "Done". Text that is all
// blank gives an empty string.
std::string firstLine(std::string_view text) {
  std::string plain = StripControlSequences(text);
  size_t start = plain.find_first_not_of(" \n");
  if (start == std::string::npos) return {};
  size_t end = plain.find('\n', start);
  return plain.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Trims both ends and leaves the inside alone. A line of nothing but blanks comes back empty.
std::string trimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_first_not_of("\r\n ");
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

InputRouter::InputRouter(int input, int ptmx, Overlay& overlay, char hotkey)
    : input_(input), ptmx_(ptmx), overlay_(overlay), hotkey_(hotkey), stop_(::eventfd(0, EFD_CLOEXEC)) {
  // Every job is handed this one context, so a single cancel in Stop reaches whatever job is
  // running.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  workCtx_ = ctx;
  cancelWork_ = cancel;
}

void InputRouter::Start() {
  // Each thread keeps a reference to its element of workers_, so the container must not move its
  // elements while the threads run.
  for (auto& w : workers_) w.thread = std::thread([this, &w] { workerLoop(w); });
  reader_ = std::thread([this] { readLoop(); });
}

// Must not be called from the reader or from a job, since it joins those threads. Later calls
// return at once, even if the first is still joining.
void InputRouter::Stop() {
  if (stopped_.exchange(true)) return;
  // The eventfd is written once and not read back, so it stays readable. That ends the poll in
  // readLoop and also one in writeToChild, wherever the reader is waiting.
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  {
    // The flag is set under workMu_ so that a worker between testing its wait condition and
    // falling asleep cannot miss the notification below.
    std::lock_guard lock(workMu_);
    workerStop_ = true;
  }
  if (cancelWork_) cancelWork_();
  workCv_.notify_all();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void InputRouter::reportInternalError(std::string_view where, std::string_view what) {
  Logf("input router: {}: {}", where, what);
  // This runs inside the catch handlers of the thread loops. An exception from the notice would
  // leave the thread function there and terminate the process.
  try {
    overlay_.SetNotice(fmt::format("[zelk] Internal error in {}: {}", where, what), 15s);
  } catch (...) {
    // The notice is a courtesy; the log line above is the record.
  }
}

void InputRouter::readLoop() {
  char buf[1024];
  while (true) {
    try {
      int timeout = -1;
      if (deadline_) {
        // Rounded up so that poll does not time out before the deadline: 0.4 ms left waits 1 ms,
        // not 0. A deadline already past is held at 0, because a negative timeout would make poll
        // wait without end.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(left, 0));
      }
      pollfd fds[2] = {{input_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // The stop event is looked at before the input, so a steady stream of keys cannot delay the
      // end.
      if (n < 0 || fds[1].revents != 0) return;
      // Reached only when no input is ready. Bytes that arrived by the deadline are therefore read
      // first and can still complete the sequence.
      if (n == 0) {
        HandleEscapeTimeout();
        continue;
      }
      // The input's revents are not examined: a hangup or an error also wakes poll, and read then
      // tells which it is.
      ssize_t got = ::read(input_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got == 0) return;  // the end of input: keys are no longer read
      if (got < 0) {
        Logf("input router: read: {}", ErrnoError(errno));
        return;
      }
      HandleBytes(std::string_view(buf, static_cast<size_t>(got)));
    } catch (const std::exception& e) {
      // The exception may have left a key half handled, so the partial sequence, the unsent bytes
      // and the deadline are dropped together and the loop goes on with the next read.
      escSent_ = false;
      keys_.Reset();
      pending_.clear();
      toChild_.clear();
      deadline_.reset();
      reportInternalError("key handling", e.what());
    } catch (...) {
      escSent_ = false;
      keys_.Reset();
      pending_.clear();
      toChild_.clear();
      deadline_.reset();
      reportInternalError("key handling", "unknown exception");
    }
  }
}

void InputRouter::HandleBytes(std::string_view bytes) {
  for (char b : bytes) {
    pending_.clear();
    keys_.Feed(b, pending_);
    dispatchAll();
  }
  // A lone ESC at the end of a read is most likely the Escape key: the
  // child gets it at once, as typed. The reader still waits for what may
  // follow, so a sequence cut after its ESC (a paste's start) is read whole;
  // its ESC is not sent twice.
  auto st = overlay_.State();
  // With a menu, page or input box open the ESC is held back instead, as it may turn out to be the
  // start of an arrow key rather than Escape.
  if (!escSent_ && keys_.LoneEscapePending() && (st == OverlayState::Hidden || st == OverlayState::Indicator)) {
    toChild_.push_back('\x1b');
    escSent_ = true;
  }
  // All that one read yields for the child goes out together here, unless a key in between had to
  // flush it earlier.
  flushChild();
  armDeadline();
}

void InputRouter::HandleEscapeTimeout() {
  deadline_.reset();
  pending_.clear();
  // A cut sequence is settled before an idle paste is given up. Inside a paste, a partial end
  // marker is first turned into text, and armDeadline then starts the longer paste wait.
  if (keys_.IsPending()) {
    keys_.Timeout(pending_);
  } else if (keys_.InPaste()) {
    // Clearing pasting_ does not disturb bytes released here: dispatch sends them by their paste
    // flag to pasteTarget_, which still holds the choice made at the start of the paste.
    keys_.EndPaste(pending_);
    pasting_ = false;
  }
  dispatchAll();
  flushChild();
  armDeadline();
}

// Called after each batch of bytes and each timeout, so the wait counts from the latest of these
// and not from the start of the sequence.
void InputRouter::armDeadline() {
  if (keys_.IsPending()) {
    deadline_ = Clock::now() + kEscapeTimeout;
  } else if (keys_.InPaste()) {
    deadline_ = Clock::now() + kPasteIdle;
  } else {
    deadline_.reset();
  }
}

void InputRouter::dispatchAll() {
  if (escSent_ && !pending_.empty()) {
    escSent_ = false;
    // The first key completed after an early ESC is the one that ESC belongs to, so its first byte
    // is cut off. For Up sent as ESC [ A, the child got ESC before and now gets "[A".
    pending_.front().raw.erase(0, 1);
    // The lone Escape the child already has.
    if (pending_.front().raw.empty() && pending_.front().name == "Escape") pending_.erase(pending_.begin());
  }
  for (auto& k : pending_) dispatch(k);
  pending_.clear();
}

void InputRouter::dispatch(EscapeSequenceReader::Key& k) {
  if (k.paste) {
    pasteBytes(k.raw);
    return;
  }
  // Read without overlay_.mu_, while a worker may change the state at the same moment. The
  // handlers below therefore check it again once they hold the lock.
  const OverlayState st = overlay_.State();
  const bool passing = st == OverlayState::Hidden || st == OverlayState::Indicator;
  if (k.name == "PasteStart") {
    pasting_ = true;
    // The target is chosen once per paste, so a change of state halfway cannot split the text
    // between two receivers. The child also gets both markers, while the input box takes just the
    // text.
    pasteTarget_ = passing ? PasteTarget::Child : st == OverlayState::Input ? PasteTarget::Input : PasteTarget::Drop;
    if (pasteTarget_ == PasteTarget::Child) toChild_ += k.raw;
    return;
  }
  if (k.name == "PasteEnd" && pasting_) {
    pasting_ = false;
    if (pasteTarget_ == PasteTarget::Child) toChild_ += k.raw;
    return;
  }
  if (passing) {
    // The comparison is by name, so a hotkey that arrives as a kitty sequence matches as well as
    // the plain control byte.
    if (k.name.size() == 1 && k.name[0] == hotkey_) {
      // What was typed before the hotkey must reach the child before the overlay opens.
      flushChild();
      overlay_.Toggle();
      return;
    }
    toChild_ += k.raw;
    return;
  }
  flushChild();
  // Mouse and focus reports, key releases and unknown keys mean nothing
  // here: they neither close nor type anything.
  if (k.name.empty()) return;
  if (st == OverlayState::Page) {
    // Any key closes the page and goes no further.
    std::lock_guard lock(overlay_.mu_);
    // A worker may have replaced the page since the state was read above. Without this check the
    // key could close something else.
    if (overlay_.state_.load() == OverlayState::Page) overlay_.hideMenuLocked();
    return;
  }
  if (st == OverlayState::Menu) {
    handleMenuKey(k.name);
  } else if (st == OverlayState::Input) {
    handleTextKey(k.name);
  }
}

void InputRouter::pasteBytes(const std::string& raw) {
  switch (pasteTarget_) {
    case PasteTarget::Child:
      toChild_ += raw;
      return;
    case PasteTarget::Drop:
      return;
    case PasteTarget::Input: {
      std::lock_guard lock(overlay_.mu_);
      if (overlay_.state_.load() != OverlayState::Input) return;
      // Line breaks and tabs become blanks, so pasting "ls\n-l" gives "ls -l" and submits nothing.
      // Other control bytes are dropped, and bytes from 0x80 up pass, which keeps UTF-8 text.
      for (char c : raw) {
        if (overlay_.inputBuffer_.size() >= kMaxInput) break;
        auto u = static_cast<unsigned char>(c);
        if (u == '\n' || u == '\r' || u == '\t') {
          overlay_.inputBuffer_.push_back(' ');
        } else if (u >= 0x20 && u != 0x7F) {
          overlay_.inputBuffer_.push_back(c);
        }
      }
      overlay_.drawLocked();
      return;
    }
  }
}

void InputRouter::flushChild() {
  // The bytes are cleared below even when writeToChild gives up, so they are not tried again after
  // a stop or a write error.
  if (toChild_.empty()) return;
  (void)writeToChild(toChild_);
  toChild_.clear();
}

// Waits for room with the stop event beside it, so a child that stops
// reading its input cannot keep the wrapper from ending.
bool InputRouter::writeToChild(std::string_view data) {
  while (!data.empty()) {
    pollfd fds[2] = {{ptmx_, POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    // A hangup or error with no room to write ends the attempt. If POLLOUT is set as well, the
    // write below is tried and decides.
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) return false;
    ssize_t put = ::write(ptmx_, data.data(), data.size());
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return false;
    // A write may take only part of the data, and the loop then waits for room for the rest.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

void InputRouter::handleMenuKey(const std::string& key) {
  // Holds what the chosen item wants done once the lock is released, so callbacks such as
  // cancelTyping_ and OnAction do not run with overlay_.mu_ held.
  std::function<void()> after;
  {
    std::lock_guard lock(overlay_.mu_);
    auto& stack = overlay_.menuStack_;
    if (overlay_.state_.load() != OverlayState::Menu || stack.empty()) return;
    int& sel = overlay_.selected_;
    const int count = static_cast<int>(stack.back().Items.size());
    auto up = [&] {
      if (sel > 0) --sel;
      overlay_.drawLocked();
    };
    auto down = [&] {
      if (sel < count - 1) ++sel;
      overlay_.drawLocked();
    };
    if (key.rfind("Escape+", 0) == 0 || key == "Escape") {
      overlay_.hideMenuLocked();
    } else if (key == "Up") {
      up();
    } else if (key == "Down") {
      down();
    } else if (key == "Home" || key == "PageUp") {
      sel = 0;
      overlay_.drawLocked();
    } else if (key == "End" || key == "PageDown") {
      // An empty menu gives count - 1 = -1, which max turns into 0. Enter then does nothing,
      // because sel < count fails.
      sel = std::max(0, count - 1);
      overlay_.drawLocked();
    } else if (key.size() == 1) {
      char c = key[0];
      // These letters, Enter and the digits 1 to 9 are tested before the items' shortcuts, so an
      // item that uses one of them as its shortcut is not reached by it.
      if (c == 'j') {
        down();
      } else if (c == 'k') {
        up();
      } else if (c == 'q') {
        overlay_.hideMenuLocked();
      } else if (c == '\r' || c == '\n') {
        if (sel >= 0 && sel < count) {
          // Copied because the action may push, pop or clear the menu stack and still read the
          // item afterwards. A reference into the stack could dangle.
          MenuItem item = stack.back().Items[static_cast<size_t>(sel)];
          after = executeMenuItemLocked(item);
        }
      } else if (c >= '1' && c <= '9') {
        // The digit picks from the process list, not from the menu's items: '3' shows the third
        // process.
        overlay_.hideMenuLocked();
        int n = c - '0';
        after = [this, n] { showProcessViewer(n); };
      } else {
        for (int i = 0; i < count; ++i) {
          // The first item that matches wins when two share a shortcut.
          const MenuItem& it = stack.back().Items[static_cast<size_t>(i)];
          if (!ShortcutMatches(it.Shortcut, c)) continue;
          sel = i;
          MenuItem item = it;
          after = executeMenuItemLocked(item);
          break;
        }
      }
    }
  }
  if (after) after();
}

// The selection goes back to the top because the old index belonged to another menu and may lie
// past the end of this one.
void InputRouter::pushMenuLocked(Menu menu) {
  overlay_.menuStack_.push_back(std::move(menu));
  overlay_.selected_ = 0;
  overlay_.drawLocked();
}

// Runs under overlay_.mu_ and returns what the caller must run after unlocking, or an empty
// function. A submenu takes precedence over the item's action. The functions given to
// openInputLocked run later, when handleTextKey submits the text.
std::function<void()> InputRouter::executeMenuItemLocked(const MenuItem& item) {
  Overlay& o = overlay_;
  if (item.SubMenu) {
    pushMenuLocked(*item.SubMenu);
    return {};
  }
  switch (item.Act) {
    case Action::BashCommand:
      o.openInputLocked("Bash Command", [this](std::string text) {
        if (!bash_) {
          // No daemon to run it: the command goes to the child as typed.
          (void)writeToChild(text + "\n");
          return;
        }
        // The job captures the text by value, since it runs on a worker after this function has
        // returned.
        post(Lane::Daemon, [this, text](const Context&) {
          auto id = bash_->RunBashCommand(text);
          if (!id) {
            overlay_.SetNotice("[zelk] Bash command failed: " + id.error().Message());
            return;
          }
          overlay_.SetNotice("[zelk] Started " + *id + " (1-9 in the menu shows its output)");
          if (refresh_) refresh_();
        });
      });
      return {};
    case Action::ListProcesses:
    case Action::ViewLogs: {
      Menu m = ProcessListMenu(o.GetStatus());
      if (item.Act == Action::ViewLogs) m.Title = "View logs";
      pushMenuLocked(std::move(m));
      return {};
    }
    case Action::ListProxies:
      pushMenuLocked(ProxyListMenu(o.GetStatus()));
      return {};
    case Action::StopProxy:
      pushMenuLocked(StopProxyMenu(o.GetStatus()));
      return {};
    case Action::RefreshStatus:
      // The menu stays open during a refresh, so it is redrawn once the job is done. OnAction,
      // when set, takes the place of refresh_.
      post(Lane::Status, [this](const Context&) {
        if (overlay_.config_.OnAction) {
          (void)overlay_.config_.OnAction(Action::RefreshStatus);
        } else if (refresh_) {
          refresh_();
        }
        overlay_.Redraw();
      });
      return {};
    case Action::ToggleIndicator:
      o.hideMenuLocked();
      o.toggleIndicatorLocked();
      return {};
    case Action::ConnectDaemon: {
      if (!connector_) return {};
      // Remembered so that the job can tell whether the user has moved on. Connect runs without
      // the lock, and its outcome is shown only if the generation is unchanged and a menu is still
      // open.
      uint64_t gen = o.menuGeneration_;
      post(Lane::Daemon, [this, gen](const Context&) {
        auto r = connector_->Connect();
        if (r && refresh_) refresh_();
        std::lock_guard lock(overlay_.mu_);
        if (overlay_.menuGeneration_ != gen || overlay_.state_.load() != OverlayState::Menu) return;
        if (!r) {
          pushMenuLocked(ErrorMenu(r.error().Message()));
          return;
        }
        // The whole stack is replaced by a fresh main menu, so Close then hides the menu instead
        // of going back to the one that offered the connection.
        overlay_.menuStack_.assign(1, MainMenu());
        overlay_.selected_ = 0;
        overlay_.drawLocked();
      });
      return {};
    }
    case Action::Summarize:
      o.hideMenuLocked();
      return [this] { summarize(); };
    case Action::CancelTyping:
      o.hideMenuLocked();
      if (!cancelTyping_) return {};
      return [this] {
        cancelTyping_();
        overlay_.SetNotice("[zelk] Typing cancelled");
      };
    case Action::Close:
      // On the bottom menu Close hides everything. With two or more on the stack it steps back to
      // the parent, with the first item selected.
      if (o.menuStack_.size() < 2) {
        o.hideMenuLocked();
      } else {
        o.menuStack_.pop_back();
        o.selected_ = 0;
        o.drawLocked();
      }
      return {};
    case Action::RunScript: {
      if (!actions_) {
        pushMenuLocked(ScriptMenu({}));
        return {};
      }
      uint64_t gen = o.menuGeneration_;
      post(Lane::Daemon, [this, gen](const Context&) {
        auto scripts = actions_->DetectScripts();
        std::lock_guard lock(overlay_.mu_);
        if (overlay_.menuGeneration_ != gen || overlay_.state_.load() != OverlayState::Menu) return;
        if (!scripts) {
          // The error is shown as a menu of its own, and its Back entry pops it to return to the
          // menu below.
          Menu m{"Run script", {MenuItem{"Error: " + scripts.error().Message(), 0, Action::None, nullptr, {}},
                                MenuItem{"Back", 'b', Action::Close, nullptr, {}}}};
          pushMenuLocked(std::move(m));
          return;
        }
        pushMenuLocked(ScriptMenu(*scripts));
      });
      return {};
    }
    case Action::PickScript: {
      o.hideMenuLocked();
      if (!actions_) return {};
      // Copied out of item, which refers to a local of handleMenuKey that is gone by the time the
      // worker runs the job.
      std::string script = item.Value;
      post(Lane::Daemon, [this, script](const Context&) {
        auto id = actions_->RunScript(script);
        overlay_.SetNotice(id ? "[zelk] Started " + *id : "[zelk] Run script failed: " + id.error().Message());
        if (id && refresh_) refresh_();
      });
      return {};
    }
    case Action::StartProxy:
      o.openInputLocked("Proxy target URL", [this](std::string url) {
        if (!actions_) return;
        post(Lane::Daemon, [this, url](const Context&) {
          auto r = actions_->StartProxy(url);
          overlay_.SetNotice(r ? "[zelk] Proxy " + *r : "[zelk] Proxy start failed: " + r.error().Message());
          if (r && refresh_) refresh_();
        });
      });
      return {};
    case Action::PickStopProxy: {
      o.hideMenuLocked();
      if (!actions_) return {};
      std::string id = item.Value;
      post(Lane::Daemon, [this, id](const Context&) {
        auto r = actions_->StopProxy(id);
        overlay_.SetNotice(r ? "[zelk] Stopped proxy " + id : "[zelk] Proxy stop failed: " + r.error().Message());
        if (refresh_) refresh_();
      });
      return {};
    }
    case Action::PickViewProcess: {
      o.hideMenuLocked();
      std::string id = item.Value;
      return [this, id] { showProcessOutput(id); };
    }
    default:
      // Labels that only inform ("(no processes)", a proxy's entry).
      if (o.config_.OnAction) {
        o.hideMenuLocked();
        // Copied for the same reason: the returned function runs after the caller's copy of the
        // item has gone out of scope.
        auto act = item.Act;
        return [this, act] { (void)overlay_.config_.OnAction(act); };
      }
      return {};
  }
}

void InputRouter::handleTextKey(const std::string& key) {
  std::function<void(std::string)> action;
  std::string text;
  {
    std::lock_guard lock(overlay_.mu_);
    if (overlay_.state_.load() != OverlayState::Input) return;
    std::string& buf = overlay_.inputBuffer_;
    if (key == "Escape" || key.rfind("Escape+", 0) == 0) {
      buf.clear();
      overlay_.hideMenuLocked();
      return;
    }
    // Reading key[0] relies on dispatch having dropped keys with an empty name.
    auto u = static_cast<unsigned char>(key[0]);
    // Counts the whole key, so a character is taken entire or not at all: with 4094 bytes held, a
    // three-byte one would make 4097 and is refused.
    const bool full = buf.size() + key.size() > kMaxInput;
    if (key.size() > 1) {
      // A character sent as a sequence (UTF-8); named keys do nothing here.
      if (u >= 0x80 && !full) {
        buf += key;
        overlay_.drawLocked();
      }
      return;
    }
    if (u == 0x08 || u == 0x7F) {
      // A whole character: its continuation bytes go with it.
      while (!buf.empty() && (static_cast<unsigned char>(buf.back()) & 0xC0) == 0x80) buf.pop_back();
      // Takes the lead byte, or a plain ASCII character. For C3 A9 the loop removes A9, since A9 &
      // C0 is 80, and this removes C3.
      if (!buf.empty()) buf.pop_back();
      overlay_.drawLocked();
    } else if (u == 0x0A || u == 0x0D) {
      // Enter on an empty box leaves it open.
      if (!overlay_.inputAction_ || buf.empty()) return;
      action = overlay_.inputAction_;
      // Text and action are taken out before the box is hidden and used after the lock is
      // released, because the action may block, for example while writing to the child. The clear
      // that follows is needed because a moved-from string has no defined content.
      text = std::move(buf);
      buf.clear();
      overlay_.hideMenuLocked();
    } else if (u == 0x15) {
      buf.clear();
      overlay_.drawLocked();
    } else if (u == 0x17) {
      while (!buf.empty() && buf.back() == ' ') buf.pop_back();
      while (!buf.empty() && buf.back() != ' ') buf.pop_back();
      // The trailing blanks and the word before them are gone by now: "git push " has become "git
      // ", with the blank between the words kept.
      overlay_.drawLocked();
    } else if (u >= 0x20 && !full) {
      // Bytes from 0x80 up arrive here too, as UTF-8 sent plainly comes one byte per key and is
      // put together in the buffer.
      buf.push_back(key[0]);
      overlay_.drawLocked();
    }
  }
  if (action) action(std::move(text));
}

// Here n counts from 1 in the current status, so 3 reads index 2. A number past the end does
// nothing.
void InputRouter::showProcessViewer(int n) {
  if (!fetcher_) return;
  Status status = overlay_.GetStatus();
  if (n < 1 || n > static_cast<int>(status.Processes.size())) return;
  showProcessOutput(status.Processes[static_cast<size_t>(n - 1)].ID);
}

void InputRouter::showProcessOutput(const std::string& id) {
  if (!fetcher_) return;
  post(Lane::Viewer, [this, id](const Context&) {
    auto out = fetcher_->GetProcessOutput(id, kViewerTailLines);
    std::string text = out ? *out : "Error fetching output: " + out.error().Message();
    std::string command, state;
    // If the process has left the status by now, command and state stay empty and the output is
    // still shown.
    for (const auto& p : overlay_.GetStatus().Processes) {
      if (p.ID == id) {
        command = p.Command;
        state = p.State;
      }
    }
    std::lock_guard lock(overlay_.mu_);
    // The user opened the menu meanwhile: it wins.
    auto st = overlay_.state_.load();
    if (st != OverlayState::Hidden && st != OverlayState::Indicator) return;
    // The function captures copies, so it can draw the page after this job and its locals are
    // gone.
    overlay_.showPageLocked([id, command, state, text](const Renderer& r) {
      return r.ProcessOutputFrame(id, command, state, text);
    });
  });
}

void InputRouter::summarize() {
  if (!summarizer_) {
    overlay_.SetNotice("[zelk] No AI summarizer configured (set ZELK_SUMMARY_AI)");
    return;
  }
  if (!summarizer_->IsAvailable()) {
    overlay_.SetNotice("[zelk] AI agent not available in PATH");
    return;
  }
  // Claims the single running summary in one atomic step. The checks above come first, so their
  // early returns have no claim to give back.
  if (summarizing_.exchange(true)) {
    overlay_.SetNotice("[zelk] A summary is already running");
    return;
  }
  overlay_.SetNotice("[zelk] Summarizing system status...", kSummaryTimeout);
  overlay_.SetBusy(kSummaryBusy, true);
  post(Lane::Summary, [this](const Context& parent) {
    // Ends the summary's running mark however the job ends.
    struct Done {
      InputRouter* r;
      ~Done() {
        r->summarizing_.store(false);
        r->overlay_.SetBusy(kSummaryBusy, false);
      }
    } done{this};
    // Derived from the workers' context, so the summary ends at its own timeout or when Stop
    // cancels, whichever comes first.
    auto [ctx, cancel] = Context::WithTimeout(parent, kSummaryTimeout);
    auto r = summarizer_->Summarize(ctx, [this](std::string line) { overlay_.SetNotice(trimLine(line), kSummaryTimeout); });
    cancel();
    if (!r) {
      overlay_.SetNotice("[zelk] Summary failed: " + r.error().Message(), 15s);
      return;
    }
    std::string text = oneLine(r->Summary);
    if (paste_ && !text.empty()) paste_(text);
    overlay_.SetNotice("[zelk] Summary in the prompt, not sent: " + firstLine(r->Summary), 30s);
  });
}

// Jobs of one lane run one after another in the order posted, while different lanes run side by
// side. Once Stop has set workerStop_, new jobs are dropped.
void InputRouter::post(Lane lane, Job job) {
  {
    std::lock_guard lock(workMu_);
    if (workerStop_) return;
    workers_[static_cast<size_t>(lane)].jobs.push_back(std::move(job));
  }
  // All workers wait on the same condition variable. Waking just one could pick a worker of
  // another lane, which would go back to sleep and leave this job waiting.
  workCv_.notify_all();
}

// A worker takes a job and sets busy under one hold of workMu_, so a job between queue and
// execution is not mistaken for idleness.
bool InputRouter::WorkerIdle() {
  std::lock_guard lock(workMu_);
  return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.jobs.empty() && !w.busy; });
}

void InputRouter::workerLoop(Worker& w) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(workMu_);
      workCv_.wait(lock, [&] { return workerStop_ || !w.jobs.empty(); });
      // Tested before the queue, so jobs still waiting when Stop comes are not run.
      if (workerStop_) return;
      job = std::move(w.jobs.front());
      w.jobs.pop_front();
      w.busy = true;
    }
    try {
      // Runs without workMu_, so a long job holds up neither post nor the other lanes.
      job(workCtx_);
    } catch (const std::exception& e) {
      reportInternalError("a menu action", e.what());
    } catch (...) {
      reportInternalError("a menu action", "unknown exception");
    }
    std::lock_guard lock(workMu_);
    w.busy = false;
  }
}

}  // namespace zelk::overlay
