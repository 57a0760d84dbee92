/*
 * Keeps a small state machine under two locks and turns its state into terminal frames. mu_ covers
 * the menus, input box, page and drawing, while statusMu_ covers the snapshot, the notice and the
 * busy labels; where both are held, mu_ is taken first. Calls that change what is shown take mu_
 * and pass to the Locked methods, which set the state and redraw. drawLocked picks the frame by
 * state and sends the plain status row through writeRow, the other frames straight to the screen.
 * Opening a menu or page freezes the gate and then enters the alternate screen; hideMenuLocked
 * undoes these in reverse.
 */
#include "internal/overlay/term_overlay.h"

#include <algorithm>
#include <utility>

namespace zelk::overlay {

// The initializers read config_, not config, which has been moved from by then. This relies on
// config_ being declared before state_ and showBar_.
Overlay::Overlay(Writer& screen, int width, int height, OverlayConfig config)
    : screen_(screen),
      config_(std::move(config)),
      state_(config_.ShowIndicator ? OverlayState::Indicator : OverlayState::Hidden),
      showBar_(config_.ShowIndicator),
      renderer_(width, height) {}

void Overlay::SetGate(OutputGate* gate) {
  std::lock_guard lock(mu_);
  gate_ = gate;
}

void Overlay::SetRowWriter(std::function<bool(std::string_view)> write) {
  std::lock_guard lock(mu_);
  rowWriter_ = std::move(write);
}

void Overlay::SetSize(int width, int height) {
  std::lock_guard lock(mu_);
  renderer_.SetSize(width, height);
  if (showBar_.load() || state_.load() != OverlayState::Hidden) drawLocked();
}

namespace {

bool connected(const Status& s) { return s.DaemonConnected == ConnectionStatus::Connected; }

// Whether an open menu would show the same: the connection and the
// processes it lists.
bool sameMenuView(const Status& a, const Status& b) {
  // Equal sizes are checked first so that the loop can index both lists. Processes are compared by
  // position, so the same ones in another order count as a change.
  if (a.DaemonConnected != b.DaemonConnected || a.Processes.size() != b.Processes.size()) return false;
  for (size_t i = 0; i < a.Processes.size(); ++i) {
    if (a.Processes[i].ID != b.Processes[i].ID || a.Processes[i].State != b.Processes[i].State) return false;
  }
  return true;
}

// A bound on what a notice keeps: daemon and provider errors can be of any
// length, and the row shows one line of it.
constexpr size_t kMaxNotice = 1024;

}  // namespace

void Overlay::UpdateStatus(Status status) {
  bool changed = false;
  {
    std::unique_lock lock(statusMu_);
    status.LastUpdate = std::chrono::system_clock::now();
    // Compared before the move below, which overwrites the old snapshot.
    changed = !sameMenuView(status_, status);
    status_ = std::move(status);
  }
  // This read without mu_ lets a poll skip the lock when there is nothing to draw. A key may
  // change the state before mu_ is taken, so each branch reads it again under the lock.
  auto st = state_.load();
  if (showBar_.load() && st == OverlayState::Indicator) {
    std::lock_guard lock(mu_);
    if (state_.load() == OverlayState::Indicator) drawLocked();
  } else if (changed && (st == OverlayState::Menu || st == OverlayState::Input)) {
    std::lock_guard lock(mu_);
    auto now = state_.load();
    if (now == OverlayState::Menu) syncMenuLocked();
    if (now == OverlayState::Menu || now == OverlayState::Input) drawLocked();
  }
}

void Overlay::syncMenuLocked() {
  if (menuStack_.empty()) return;
  // The root menu is told apart by its title, so the two root menus need different titles.
  const bool isMain = menuStack_.front().Title == MainMenu().Title;
  const bool want = connected(GetStatus());
  if (isMain == want) return;
  // The selection stays on the same item when the new menu has it.
  std::string label;
  // Only with the root alone on the stack does selected_ index the root's items; in a submenu the
  // label stays empty.
  if (menuStack_.size() == 1 && selected_ >= 0 && selected_ < static_cast<int>(menuStack_.back().Items.size())) {
    label = menuStack_.back().Items[static_cast<size_t>(selected_)].Label;
  }
  if (want) {
    // Everything under the disconnected menu is about connecting.
    menuStack_.assign(1, MainMenu());
  } else if (menuStack_.size() == 1) {
    menuStack_.assign(1, DisconnectedMenu());
  } else {
    // An open submenu stays on top with its selection, and menuGeneration_ is not bumped, so
    // answers it waits for still count.
    menuStack_.front() = DisconnectedMenu();
    return;
  }
  ++menuGeneration_;
  const auto& items = menuStack_.back().Items;
  auto it = std::find_if(items.begin(), items.end(), [&](const MenuItem& m) { return m.Label == label; });
  // A label the new menu lacks puts the selection back on its first item.
  selected_ = it == items.end() ? 0 : static_cast<int>(it - items.begin());
}

Status Overlay::GetStatus() const {
  std::shared_lock lock(statusMu_);
  return status_;
}

void Overlay::SetNotice(std::string text, std::chrono::milliseconds duration) {
  if (text.size() > kMaxNotice) {
    // Backs up until the first dropped byte starts a character. With a three-byte character at
    // bytes 1023 to 1025, byte 1024 is a continuation byte, so cut becomes 1023 and the whole
    // character goes.
    size_t cut = kMaxNotice;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  {
    std::unique_lock lock(statusMu_);
    notice_ = std::move(text);
    noticeUntil_ = std::chrono::steady_clock::now() + duration;
  }
  // Called after statusMu_ is released: drawing locks it again as a reader, and a shared_mutex
  // must not be locked again by the thread that owns it.
  Redraw();
}

std::string Overlay::Notice() const {
  std::shared_lock lock(statusMu_);
  return std::chrono::steady_clock::now() < noticeUntil_ ? notice_ : std::string();
}

void Overlay::SetBusy(std::string_view label, bool running) {
  {
    std::unique_lock lock(statusMu_);
    auto it = std::find(busy_.begin(), busy_.end(), label);
    // Labels are held once, not counted: after two starts with the same label, one stop removes
    // it.
    if (running && it == busy_.end()) busy_.emplace_back(label);
    if (!running && it != busy_.end()) busy_.erase(it);
  }
  Redraw();
}

std::string Overlay::rowNotice() const {
  std::shared_lock lock(statusMu_);
  if (std::chrono::steady_clock::now() < noticeUntil_ && !notice_.empty()) return notice_;
  std::string out;
  // Two labels A and B give "[zelk] A, B".
  for (const auto& b : busy_) out += (out.empty() ? "[zelk] " : ", ") + b;
  return out;
}

void Overlay::Toggle() {
  std::lock_guard lock(mu_);
  auto s = state_.load();
  if (s == OverlayState::Hidden || s == OverlayState::Indicator) {
    showMenuLocked();
  } else {
    hideMenuLocked();
  }
}

void Overlay::ToggleIndicator() {
  std::lock_guard lock(mu_);
  toggleIndicatorLocked();
}

// An open menu, input box or page keeps its state here; showBar_ then decides where hideMenuLocked
// goes.
void Overlay::toggleIndicatorLocked() {
  if (showBar_.load()) {
    showBar_.store(false);
    if (state_.load() == OverlayState::Indicator) state_.store(OverlayState::Hidden);
    // The row is cleared before the wrapper is told to give it back. When showing, the order is
    // turned round: the wrapper takes the row first, then it is drawn.
    writeRow(renderer_.ClearIndicatorFrame());
    if (config_.OnIndicatorChange) config_.OnIndicatorChange(false);
  } else {
    showBar_.store(true);
    if (state_.load() == OverlayState::Hidden) state_.store(OverlayState::Indicator);
    if (config_.OnIndicatorChange) config_.OnIndicatorChange(true);
    drawLocked();
  }
}

void Overlay::Redraw() {
  std::lock_guard lock(mu_);
  drawLocked();
}

void Overlay::showMenuLocked() {
  // Frozen before the switch, so that the child's output cannot land on the alternate screen.
  if (gate_ != nullptr) gate_->Freeze();
  if (!altScreen_) {
    (void)screen_.Write(Renderer::EnterAltScreen());
    altScreen_ = true;
  }
  state_.store(OverlayState::Menu);
  bool connected = GetStatus().DaemonConnected == ConnectionStatus::Connected;
  menuStack_.assign(1, connected ? MainMenu() : DisconnectedMenu());
  selected_ = 0;
  ++menuGeneration_;
  drawLocked();
}

void Overlay::hideMenuLocked() {
  menuStack_.clear();
  inputBuffer_.clear();
  inputAction_ = nullptr;
  page_ = nullptr;
  ++menuGeneration_;
  state_.store(showBar_.load() ? OverlayState::Indicator : OverlayState::Hidden);
  if (altScreen_) {
    (void)screen_.Write(Renderer::ExitAltScreen());
    altScreen_ = false;
  }
  // Child output flows again only after the main screen is back. OnScreenReturned comes later
  // still, so that the redraw it asks of the child is not held back by the gate.
  if (gate_ != nullptr) gate_->Unfreeze();
  if (config_.OnScreenReturned) config_.OnScreenReturned();
  if (showBar_.load()) drawLocked();
}

// Neither freezes the gate nor enters the alternate screen, so the caller must have done so, as an
// open menu has. The menu stack is left as it was.
void Overlay::openInputLocked(std::string prompt, std::function<void(std::string)> action) {
  state_.store(OverlayState::Input);
  inputPrompt_ = std::move(prompt);
  inputBuffer_.clear();
  inputAction_ = std::move(action);
  drawLocked();
}

void Overlay::showPageLocked(std::function<std::string(const Renderer&)> frame) {
  if (gate_ != nullptr) gate_->Freeze();
  if (!altScreen_) {
    (void)screen_.Write(Renderer::EnterAltScreen());
    altScreen_ = true;
  }
  menuStack_.clear();
  ++menuGeneration_;
  page_ = std::move(frame);
  state_.store(OverlayState::Page);
  drawLocked();
}

void Overlay::writeRow(const std::string& frame) {
  if (rowWriter_) {
    (void)rowWriter_(frame);
  } else {
    (void)screen_.Write(frame);
  }
}

void Overlay::drawLocked() {
  // Works on copies, so statusMu_ is not held during the terminal write.
  Status status = GetStatus();
  std::string notice = rowNotice();
  auto now = std::chrono::system_clock::now();
  const int height = renderer_.Height();
  // Menu and input frames clear the whole screen, so they carry the status row with them. At
  // height 24 it starts with a move to row 24, column 1, then resets attributes and erases the
  // line.
  auto statusRow = [&] {
    return "\x1b[" + std::to_string(height) + ";1H\x1b[0m\x1b[2K" + renderer_.IndicatorText(status, notice, now);
  };
  switch (state_.load()) {
    case OverlayState::Indicator:
      writeRow(renderer_.IndicatorFrame(status, notice, now));
      break;
    case OverlayState::Menu: {
      if (menuStack_.empty()) break;
      const Menu& top = menuStack_.back();
      // Attributes are reset before the clear, since many terminals fill cleared cells with the
      // current background colour.
      std::string frame = "\x1b[0m\x1b[2J" + statusRow();
      frame += renderer_.MenuFrame(top, selected_, menuStack_.size() == 1 ? &status.Processes : nullptr);
      (void)screen_.Write(frame);
      break;
    }
    case OverlayState::Input: {
      std::string frame = "\x1b[0m\x1b[2J" + statusRow() + renderer_.InputFrame(inputPrompt_, inputBuffer_);
      (void)screen_.Write(frame);
      break;
    }
    case OverlayState::Page:
      // The page function runs with mu_ held, so it must not call a method that locks it.
      if (page_) (void)screen_.Write(page_(renderer_));
      break;
    case OverlayState::Hidden:
      break;
  }
}

}  // namespace zelk::overlay
