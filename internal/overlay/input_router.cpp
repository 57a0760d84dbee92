#include "internal/overlay/input_router.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/log.h"
#include "internal/overlay/text.h"

namespace zelk::overlay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A text for the tool's prompt: no control sequences, one line, so that
// nothing in it can submit it.
std::string oneLine(std::string_view text) {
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

std::string firstLine(std::string_view text) {
  std::string plain = StripControlSequences(text);
  size_t start = plain.find_first_not_of(" \n");
  if (start == std::string::npos) return {};
  size_t end = plain.find('\n', start);
  return plain.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string trimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_first_not_of("\r\n ");
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

InputRouter::InputRouter(int input, int ptmx, Overlay& overlay, char hotkey)
    : input_(input), ptmx_(ptmx), overlay_(overlay), hotkey_(hotkey), stop_(::eventfd(0, EFD_CLOEXEC)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  workCtx_ = ctx;
  cancelWork_ = cancel;
}

void InputRouter::Start() {
  worker_ = std::thread([this] { workerLoop(); });
  reader_ = std::thread([this] { readLoop(); });
}

void InputRouter::Stop() {
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(workMu_);
    workerStop_ = true;
  }
  if (cancelWork_) cancelWork_();
  workCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void InputRouter::readLoop() {
  char buf[1024];
  while (true) {
    int timeout = -1;
    if (escDeadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*escDeadline_ - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    pollfd fds[2] = {{input_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (n == 0) {
      HandleEscapeTimeout();
      continue;
    }
    ssize_t got = ::read(input_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 0) return;  // the end of input: keys are no longer read
    if (got < 0) {
      Logf("input router: read: {}", ErrnoError(errno));
      return;
    }
    HandleBytes(std::string_view(buf, static_cast<size_t>(got)));
  }
}

void InputRouter::HandleBytes(std::string_view bytes) {
  for (char b : bytes) {
    if (dropRest_) break;
    escDeadline_.reset();
    OverlayState st = overlay_.State();
    if (st == OverlayState::Page) {
      // Any key closes the page and goes no further.
      flushChild();
      std::lock_guard lock(overlay_.mu_);
      if (overlay_.state_.load() == OverlayState::Page) overlay_.hideMenuLocked();
      dropRest_ = true;
      continue;
    }
    if (st == OverlayState::Menu) {
      flushChild();
      auto [key, ok] = escReader_.Feed(b);
      if (ok && !key.empty()) handleMenuKey(key);
      if (escReader_.IsPending()) escDeadline_ = Clock::now() + kEscapeTimeout;
      continue;
    }
    if (st == OverlayState::Input) {
      flushChild();
      handleTextInput(b);
      continue;
    }
    if (b == hotkey_) {
      flushChild();
      escReader_.Reset();
      overlay_.Toggle();
      continue;
    }
    toChild_.push_back(b);
  }
  dropRest_ = false;
  flushChild();
}

void InputRouter::HandleEscapeTimeout() {
  escDeadline_.reset();
  if (!escReader_.IsPending()) return;
  escReader_.Reset();
  handleMenuKey("Escape");
}

void InputRouter::flushChild() {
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
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) return false;
    ssize_t put = ::write(ptmx_, data.data(), data.size());
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

void InputRouter::handleMenuKey(const std::string& key) {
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
    } else if (key.size() == 1) {
      char c = key[0];
      if (c == 'j') {
        down();
      } else if (c == 'k') {
        up();
      } else if (c == 'q') {
        overlay_.hideMenuLocked();
      } else if (c == '\r' || c == '\n') {
        if (sel >= 0 && sel < count) {
          MenuItem item = stack.back().Items[static_cast<size_t>(sel)];
          after = executeMenuItemLocked(item);
        }
      } else if (c >= '1' && c <= '9') {
        overlay_.hideMenuLocked();
        int n = c - '0';
        after = [this, n] { showProcessViewer(n); };
      } else {
        for (int i = 0; i < count; ++i) {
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

void InputRouter::pushMenuLocked(Menu menu) {
  overlay_.menuStack_.push_back(std::move(menu));
  overlay_.selected_ = 0;
  overlay_.drawLocked();
}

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
        post([this, text](const Context&) {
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
      post([this](const Context&) {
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
      uint64_t gen = o.menuGeneration_;
      post([this, gen](const Context&) {
        auto r = connector_->Connect();
        if (r && refresh_) refresh_();
        std::lock_guard lock(overlay_.mu_);
        if (overlay_.menuGeneration_ != gen || overlay_.state_.load() != OverlayState::Menu) return;
        if (!r) {
          pushMenuLocked(ErrorMenu(r.error().Message()));
          return;
        }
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
      post([this, gen](const Context&) {
        auto scripts = actions_->DetectScripts();
        std::lock_guard lock(overlay_.mu_);
        if (overlay_.menuGeneration_ != gen || overlay_.state_.load() != OverlayState::Menu) return;
        if (!scripts) {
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
      std::string script = item.Value;
      post([this, script](const Context&) {
        auto id = actions_->RunScript(script);
        overlay_.SetNotice(id ? "[zelk] Started " + *id : "[zelk] Run script failed: " + id.error().Message());
        if (id && refresh_) refresh_();
      });
      return {};
    }
    case Action::StartProxy:
      o.openInputLocked("Proxy target URL", [this](std::string url) {
        if (!actions_) return;
        post([this, url](const Context&) {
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
      post([this, id](const Context&) {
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
        auto act = item.Act;
        return [this, act] { (void)overlay_.config_.OnAction(act); };
      }
      return {};
  }
}

void InputRouter::handleTextInput(char b) {
  std::function<void(std::string)> action;
  std::string text;
  {
    std::lock_guard lock(overlay_.mu_);
    if (overlay_.state_.load() != OverlayState::Input) return;
    std::string& buf = overlay_.inputBuffer_;
    auto u = static_cast<unsigned char>(b);
    if (u == 0x08 || u == 0x7F) {
      // A whole character: its continuation bytes go with it.
      while (!buf.empty() && (static_cast<unsigned char>(buf.back()) & 0xC0) == 0x80) buf.pop_back();
      if (!buf.empty()) buf.pop_back();
      overlay_.drawLocked();
    } else if (u == 0x0A || u == 0x0D) {
      if (!overlay_.inputAction_ || buf.empty()) return;
      action = overlay_.inputAction_;
      text = std::move(buf);
      buf.clear();
      overlay_.hideMenuLocked();
    } else if (u == 0x15) {
      buf.clear();
      overlay_.drawLocked();
    } else if (u == 0x17) {
      while (!buf.empty() && buf.back() == ' ') buf.pop_back();
      while (!buf.empty() && buf.back() != ' ') buf.pop_back();
      overlay_.drawLocked();
    } else if (u == 0x1B) {
      buf.clear();
      overlay_.hideMenuLocked();
      // The rest of an arrow's sequence must not reach the child.
      dropRest_ = true;
    } else if (u >= 0x20) {
      buf.push_back(b);
      overlay_.drawLocked();
    }
  }
  if (action) action(std::move(text));
}

void InputRouter::showProcessViewer(int n) {
  if (!fetcher_) return;
  Status status = overlay_.GetStatus();
  if (n < 1 || n > static_cast<int>(status.Processes.size())) return;
  showProcessOutput(status.Processes[static_cast<size_t>(n - 1)].ID);
}

void InputRouter::showProcessOutput(const std::string& id) {
  if (!fetcher_) return;
  post([this, id](const Context&) {
    auto out = fetcher_->GetProcessOutput(id, kViewerTailLines);
    std::string text = out ? *out : "Error fetching output: " + out.error().Message();
    std::string command, state;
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
  overlay_.SetNotice("[zelk] Summarizing system status...", kSummaryTimeout);
  post([this](const Context& parent) {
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

void InputRouter::post(std::function<void(const Context&)> job) {
  {
    std::lock_guard lock(workMu_);
    if (workerStop_) return;
    jobs_.push_back(std::move(job));
  }
  workCv_.notify_all();
}

bool InputRouter::WorkerIdle() {
  std::lock_guard lock(workMu_);
  return jobs_.empty() && !working_;
}

void InputRouter::workerLoop() {
  while (true) {
    std::function<void(const Context&)> job;
    {
      std::unique_lock lock(workMu_);
      workCv_.wait(lock, [this] { return workerStop_ || !jobs_.empty(); });
      if (workerStop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
    }
    job(workCtx_);
    std::lock_guard lock(workMu_);
    working_ = false;
  }
}

}  // namespace zelk::overlay
