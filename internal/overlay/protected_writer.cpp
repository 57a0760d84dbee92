#include "internal/overlay/protected_writer.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zelk::overlay {

namespace {

constexpr char kESC = 0x1b;
constexpr char kBEL = 0x07;
constexpr char kCAN = 0x18;
constexpr char kSUB = 0x1a;
constexpr unsigned char kST = 0x9c;
constexpr unsigned char kDEL = 0x7f;
// Terminals keep parameters far below this; larger ones saturate instead of
// reading as 0, so a huge row still counts as "below the screen".
constexpr int kParamMax = 65535;
// The output buffer is reused across writes; one above this size (an
// unusually large chunk) is released after the write.
constexpr size_t kKeptBuffer = 256 * 1024;

bool isFinal(unsigned char b) { return b >= 0x40 && b <= 0x7e; }
bool isIntermediate(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
bool isAltScreenMode(int mode) { return mode == 47 || mode == 1047 || mode == 1049; }

}  // namespace

ProtectedWriter::ProtectedWriter(Writer& out, int width, int height, FilterConfig config)
    : out_(out),
      config_(std::move(config)),
      width_(width),
      height_(height),
      protectRows_(config_.ProtectBottomRows),
      protectedRow_(height - protectRows_ + 1) {
  params_.reserve(16);
  paramBuf_.reserve(16);
  intermed_.reserve(4);
  escBuf_.reserve(32);
}

std::unique_ptr<ProtectedWriter> ProtectedWriter::New(Writer& out, int width, int height, FilterConfig config) {
  std::unique_ptr<ProtectedWriter> w(new ProtectedWriter(out, width, height, std::move(config)));
  if (w->config_.RedrawInterval > std::chrono::nanoseconds::zero() && w->config_.OnRedraw) {
    w->redrawTicker_ = std::make_unique<Ticker>(w->config_.RedrawInterval, [raw = w.get()] {
      (void)raw->FlushStaleString(std::chrono::steady_clock::now());
      if (raw->redrawNeeded_.exchange(false)) raw->config_.OnRedraw();
    });
  }
  return w;
}

void ProtectedWriter::Stop() {
  if (redrawTicker_) redrawTicker_->Stop();
}

WriteResult ProtectedWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  outBuf_.clear();
  outBuf_.reserve(data.size() + 64);
  if (utf8Tail_.empty()) {
    feed(data, outBuf_);
  } else {
    // A character the last write began goes out whole with its end, so
    // that no region or overlay frame written between the two cuts it.
    std::string joined = std::move(utf8Tail_) + std::string(data);
    utf8Tail_.clear();
    feed(joined, outBuf_);
  }
  if (streaming_) lastStreamedAt_ = std::chrono::steady_clock::now();
  WriteResult r{data.size(), std::nullopt};
  if (!outBuf_.empty()) r.err = out_.Write(outBuf_).err;
  if (outBuf_.capacity() > kKeptBuffer) outBuf_ = std::string();
  return r;
}

size_t ProtectedWriter::HeldBytes() {
  std::lock_guard lock(mu_);
  return escBuf_.size() + utf8Tail_.size();
}

bool ProtectedWriter::FlushStaleString(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (streaming_ && now - lastStreamedAt_ >= config_.SavedCursorHold) {
    // A passed-on string the child left open for this long is no string
    // being written any more: it is ended on the terminal too, so that the
    // overlay may draw again. An ESC held last begins the next sequence.
    bool heldEscape = state_ == ParseState::StringEscape;
    if (heldEscape) escBuf_.pop_back();
    escBuf_ += heldEscape ? "" : "\033\\";
    std::string rest;
    endString(rest);
    if (heldEscape) beginEscape();
    (void)out_.Write(rest);
    return true;
  }
  if (!inString() || streaming_ || now - stringStartedAt_ < kMaxHeldStringTime) return false;
  // An ESC last stays held: the next byte tells whether it ends the string.
  size_t n = escBuf_.size() - (state_ == ParseState::StringEscape ? 1 : 0);
  std::string chunk = escBuf_.substr(0, n);
  escBuf_.erase(0, n);
  streaming_ = true;
  lastStreamedAt_ = now;
  (void)out_.Write(chunk);
  return true;
}

WriteResult ProtectedWriter::SetSize(int width, int height) {
  std::lock_guard lock(mu_);
  if (height > height_ && protectRows_ > 0) {
    // The rows the status row had are now in the child's part.
    int from = protectedRow_;
    int to = height_;
    clearFrom_ = clearFrom_ == 0 ? from : std::min(clearFrom_, from);
    clearTo_ = std::max(clearTo_, to);
  }
  width_ = width;
  height_ = height;
  protectedRow_ = height - protectRows_ + 1;
  // Terminals drop the scroll region when they are resized.
  childTop_ = childBottom_ = 0;
  return writeScrollRegion();
}

WriteResult ProtectedWriter::SetProtectBottomRows(int rows) {
  std::lock_guard lock(mu_);
  protectRows_ = std::max(0, rows);
  protectedRow_ = height_ - protectRows_ + 1;
  return writeScrollRegion();
}

bool ProtectedWriter::WriteOverlay(std::string_view frame, Writer& direct) {
  std::lock_guard lock(mu_);
  // Our frame saves and restores the cursor with the one slot the terminal
  // has: between the child's own save and restore it would replace the
  // child's saved position. Half a passed-on string must not be cut either.
  if (childHoldsCursor() || streaming_) {
    redrawNeeded_.store(true);
    return false;
  }
  if (frame.starts_with("\0337")) {
    std::string framed = "\0337\033[?6l";
    framed += frame.substr(2);
    (void)direct.Write(framed);
  } else {
    (void)direct.Write(frame);
  }
  return true;
}

WriteResult ProtectedWriter::EnforceScrollRegion() {
  std::lock_guard lock(mu_);
  return writeScrollRegion();
}

std::string ProtectedWriter::ReplayRegion(bool opening) {
  std::lock_guard lock(mu_);
  if (!opening) {
    markedBottom_ = streaming_ || childHoldsCursor() ? 0 : lastFreeRow();
    return {};
  }
  int marked = std::exchange(markedBottom_, 0);
  if (marked == 0) return {};
  auto [top, bottom] = regionRows();
  bottom = std::min(marked, bottom);
  return fmt::format("\0337\033[{};{}r\0338", top < bottom ? top : 1, bottom);
}

bool ProtectedWriter::childHoldsCursor() const {
  return childSaved_ && std::chrono::steady_clock::now() - childSavedAt_ < config_.SavedCursorHold;
}

// Setting a scroll region homes the cursor on real terminals; the region is
// wrapped in a cursor save and restore so the child's next output lands
// where the child left the cursor. While a long string of the child is being
// passed on, the region waits for its end: written inside the string, it
// would cut the string short. While the child holds a saved cursor it waits
// for the child's restore: our save would replace the child's.
WriteResult ProtectedWriter::writeScrollRegion() {
  if (streaming_ || childHoldsCursor()) {
    regionPending_ = true;
    redrawNeeded_.store(true);
    return {};
  }
  std::string seq;
  appendScrollRegion(seq);
  return out_.Write(seq);
}

void ProtectedWriter::appendScrollRegion(std::string& out) {
  auto it = std::back_inserter(out);
  out += "\0337";
  if (clearFrom_ > 0) {
    for (int row = clearFrom_; row <= std::min(clearTo_, height_); ++row) {
      fmt::format_to(it, "\033[{};1H\033[0m\033[2K", row);
    }
    clearFrom_ = clearTo_ = 0;
    redrawNeeded_.store(true);
  }
  auto [top, bottom] = regionRows();
  fmt::format_to(it, "\033[{};{}r\0338", top, bottom);
  regionPending_ = false;
}

// Below a region of the child's that ends above the status row, line feeds
// and wrapping text move the cursor on down into the protected rows, where
// the next text or erase lands, even once the region is given back (a soft
// reset does not move the cursor). Until the child moves the cursor to a
// row of its own, any output but the rewritten moves and regions may have
// reached the status row.
void ProtectedWriter::noteOutputAsItCame() {
  if (childBottom_ > 0 && childBottom_ < lastFreeRow()) cursorMayBeLow_ = true;
  if (cursorMayBeLow_) redrawNeeded_.store(true);
}

std::pair<int, int> ProtectedWriter::regionRows() const {
  const int free = lastFreeRow();
  int top = childTop_ > 0 ? childTop_ : 1;
  int bottom = childBottom_ > 0 ? std::min(free, childBottom_) : free;
  if (top >= bottom) return {1, free};
  return {top, bottom};
}

void ProtectedWriter::appendOrDeferRegion(std::string& out) {
  if (childHoldsCursor()) {
    regionPending_ = true;
    redrawNeeded_.store(true);
    return;
  }
  appendScrollRegion(out);
}

bool ProtectedWriter::inString() const {
  switch (state_) {
    case ParseState::OSCString:
    case ParseState::StringEscape:
    case ParseState::DCS:
    case ParseState::SOS:
    case ParseState::PM:
    case ParseState::APC:
      return true;
    default:
      return false;
  }
}

void ProtectedWriter::beginEscape() {
  escBuf_.assign(1, kESC);
  state_ = ParseState::Escape;
}

void ProtectedWriter::pass(std::string& out) {
  noteOutputAsItCame();
  out.append(escBuf_);
  escBuf_.clear();
  state_ = ParseState::Ground;
}

void ProtectedWriter::enterString(ParseState s) {
  state_ = s;
  stringStartedAt_ = std::chrono::steady_clock::now();
}

void ProtectedWriter::endString(std::string& out) {
  pass(out);
  streaming_ = false;
  if (regionPending_) appendOrDeferRegion(out);
}

// A malformed control sequence: terminals read on to its final byte and
// do nothing; here it is dropped the same way, so that no terminal can read
// it otherwise.
void ProtectedWriter::ignoreSequence() {
  escBuf_.clear();
  params_.clear();
  paramBuf_.clear();
  intermed_.clear();
  state_ = ParseState::CSIIgnore;
}

void ProtectedWriter::finishParam() {
  // Sub-parameters (after ':') are dropped.
  long value = 0;
  for (char c : paramBuf_) {
    if (c == ':') break;
    value = std::min<long>(value * 10 + (c - '0'), kParamMax);
  }
  params_.push_back(static_cast<int>(value));
}

// Terminals end a string at BEL (OSC only), at ST (ESC \\, or the 8-bit
// form outside OSC), and also at CAN and SUB, which abort it, and at an ESC
// followed by anything but a backslash, which begins a new sequence.
bool ProtectedWriter::stringByte(char b, std::string& out) {
  auto u = static_cast<unsigned char>(b);
  if (state_ == ParseState::StringEscape) {
    if (b == '\\') {
      escBuf_.push_back(b);
      endString(out);
      return true;
    }
    escBuf_.pop_back();
    endString(out);
    beginEscape();
    return false;
  }
  if (b == kESC) {
    // Held even while streaming, until the next byte.
    escBuf_.push_back(b);
    state_ = ParseState::StringEscape;
    return true;
  }
  (streaming_ ? out : escBuf_).push_back(b);
  if (b == kCAN || b == kSUB || (b == kBEL && state_ == ParseState::OSCString) ||
      (u == kST && state_ != ParseState::OSCString)) {
    endString(out);
    return true;
  }
  if (!streaming_ && escBuf_.size() >= kMaxHeldString) {
    out.append(escBuf_);
    escBuf_.clear();
    streaming_ = true;
  }
  return true;
}

// The bytes at the end of the text that begin a UTF-8 character and do not
// finish it.
size_t ProtectedWriter::incompleteUTF8Tail(std::string_view text) {
  for (size_t k = 1; k <= std::min<size_t>(3, text.size()); ++k) {
    auto b = static_cast<unsigned char>(text[text.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    size_t len = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    return len > k ? k : 0;
  }
  return 0;
}

void ProtectedWriter::feed(std::string_view data, std::string& out) {
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == ParseState::Ground) {
      size_t esc = data.find(kESC, i);
      if (esc == std::string_view::npos) {
        std::string_view text = data.substr(i);
        size_t cut = incompleteUTF8Tail(text);
        out.append(text.substr(0, text.size() - cut));
        utf8Tail_.assign(text.substr(text.size() - cut));
        if (!text.empty()) noteOutputAsItCame();
        return;
      }
      out.append(data.substr(i, esc - i));
      if (esc > i) noteOutputAsItCame();
      beginEscape();
      i = esc + 1;
      continue;
    }
    char b = data[i];
    auto u = static_cast<unsigned char>(b);
    if (inString()) {
      if (stringByte(b, out)) ++i;
      continue;
    }
    ++i;
    // Inside an escape or control sequence, terminals execute C0 controls
    // at once and go on with the sequence; CAN and SUB cancel it and ESC
    // starts a new one. Following them keeps the parser in step with the
    // terminal, so a control in the middle cannot smuggle a move past it.
    if (b == kESC) {
      // What came before it ends unfinished, which terminals ignore: it is
      // dropped, so that nothing dropped after it can leave a lone ESC to
      // join the bytes that follow.
      beginEscape();
      continue;
    }
    if (u < 0x20) {
      if (b == kCAN || b == kSUB) {
        if (state_ != ParseState::CSIIgnore) out.append(escBuf_);
        escBuf_.clear();
        state_ = ParseState::Ground;
      }
      out.push_back(b);
      noteOutputAsItCame();
      continue;
    }
    // DEL is ignored inside sequences, as terminals do. Bytes above 0x7F
    // are no part of any sequence, but terminals differ on whether one ends
    // it or is skipped: dropped, so that none can read a move it ends as
    // text here and as a move there.
    if (u == kDEL || u >= 0x80) continue;
    if (state_ == ParseState::CSIIgnore) {
      if (isFinal(u)) state_ = ParseState::Ground;
      continue;
    }
    escBuf_.push_back(b);
    switch (state_) {
      case ParseState::Escape:
        if (isIntermediate(u)) {
          if (escBuf_.size() >= kMaxHeldCSI) pass(out);
          break;
        }
        switch (b) {
          case 'P':
            enterString(ParseState::DCS);
            break;
          case 'X':
            enterString(ParseState::SOS);
            break;
          case '^':
            enterString(ParseState::PM);
            break;
          case '_':
            enterString(ParseState::APC);
            break;
          case ']':
            enterString(ParseState::OSCString);
            break;
          case '[':
            params_.clear();
            paramBuf_.clear();
            intermed_.clear();
            state_ = ParseState::CSIEntry;
            break;
          case '7':
          case '8': {
            bool own = escBuf_.size() == 2;
            if (own) noteChildSave(b == '7');
            if (escBuf_ == "\033#8") {
              // The screen alignment test fills the whole screen, status
              // row included, and drops the scroll region.
              pass(out);
              appendOrDeferRegion(out);
              redrawNeeded_.store(true);
              break;
            }
            pass(out);
            // A region that waited for the child's restore follows it.
            if (own && b == '8' && regionPending_) appendOrDeferRegion(out);
            break;
          }
          case 'c': {
            bool reset = escBuf_.size() == 2;  // ESC c, with no intermediate
            pass(out);
            if (reset) {
              // A full reset also drops the scroll region (and the saved
              // cursor): set it again at once, before the child writes
              // anything else.
              childSaved_ = false;
              childTop_ = childBottom_ = 0;
              cursorMayBeLow_ = false;
              appendScrollRegion(out);
              redrawNeeded_.store(true);
            }
            break;
          }
          default:
            pass(out);
        }
        break;
      case ParseState::CSIEntry:
        if (b == '!' || b == '<' || b == '=' || b == '>' || b == '?') {
          intermed_.push_back(b);
        } else if (isIntermediate(u)) {
          intermed_.push_back(b);
          state_ = ParseState::CSIIntermediate;
        } else if (isDigit(u) || b == ':') {
          paramBuf_.push_back(b);
          state_ = ParseState::CSIParam;
        } else if (b == ';') {
          params_.push_back(0);
          state_ = ParseState::CSIParam;
        } else if (isFinal(u)) {
          handleCSI(b, out);
        } else {
          pass(out);
        }
        break;
      case ParseState::CSIParam:
        if (isDigit(u) || b == ':') {
          paramBuf_.push_back(b);
        } else if (b == ';') {
          finishParam();
          paramBuf_.clear();
        } else if (isIntermediate(u)) {
          finishParam();
          intermed_.push_back(b);
          state_ = ParseState::CSIIntermediate;
        } else if (isFinal(u)) {
          finishParam();
          handleCSI(b, out);
        } else {
          ignoreSequence();  // a private marker after the parameters
        }
        break;
      case ParseState::CSIIntermediate:
        if (isIntermediate(u)) {
          intermed_.push_back(b);
        } else if (isFinal(u)) {
          handleCSI(b, out);
        } else {
          ignoreSequence();  // a parameter after the intermediates
        }
        break;
      default:
        break;
    }
    if (escBuf_.size() >= kMaxHeldCSI &&
        (state_ == ParseState::CSIEntry || state_ == ParseState::CSIParam ||
         state_ == ParseState::CSIIntermediate)) {
      ignoreSequence();
    }
  }
}

void ProtectedWriter::handleCSI(char final, std::string& out) {
  const bool plain = intermed_.empty();
  const int first = params_.empty() ? 0 : params_[0];
  const int n = first > 0 ? first : 1;
  const int lastFree = lastFreeRow();
  // The rewritten sequence replaces the held one.
  auto replaced = [&] {
    escBuf_.clear();
    state_ = ParseState::Ground;
  };
  auto out_it = std::back_inserter(out);

  switch (final) {
    case 'A':
      if (plain) cursorRow_.store(std::max(1, cursorRow_.load() - n));
      return pass(out);
    case 'B':
      // Passed unchanged: terminals stop the cursor at the bottom margin,
      // which ends above the protected rows, and keep its column. (The row
      // followed here is stale after text and line feeds, so it cannot
      // drive a rewrite.) A move that may have reached the margin asks for
      // a redraw, for terminals that let it pass the margin.
      if (plain) {
        int row = std::max(0, cursorRow_.load()) + n;
        if (row >= protectedRow_) redrawNeeded_.store(true);
        cursorRow_.store(std::min(row, lastFree));
      }
      return pass(out);
    case 'H':
    case 'f': {
      if (!plain) return pass(out);
      int row = n;
      int col = params_.size() > 1 && params_[1] > 0 ? params_[1] : 1;
      if (row >= protectedRow_) {
        redrawNeeded_.store(true);
        row = lastFree;
      }
      cursorRow_.store(row);
      cursorCol_.store(col);
      cursorMayBeLow_ = false;
      fmt::format_to(out_it, "\033[{};{}{}", row, col, final);
      return replaced();
    }
    case 'd': {
      if (!plain) return pass(out);
      int row = n;
      if (row >= protectedRow_) {
        redrawNeeded_.store(true);
        row = lastFree;
      }
      cursorRow_.store(row);
      cursorMayBeLow_ = false;
      fmt::format_to(out_it, "\033[{}d", row);
      return replaced();
    }
    case 'J':
      // Erasing the display ignores the scroll region: all of it (2, 3)
      // and the part below the cursor (0) take the status row with them.
      if (first != 1) redrawNeeded_.store(true);
      return pass(out);
    case 'h':
    case 'l': {
      if (intermed_ != "?") return pass(out);
      // The alternate screen belongs to the overlay's menu: its modes are
      // taken out of the list and the others kept. Column mode (3) resets
      // the scroll region on terminals that honour it.
      bool altScreen = false;
      bool columnMode = false;
      std::string kept;
      for (int mode : params_) {
        if (isAltScreenMode(mode)) {
          altScreen = true;
          continue;
        }
        if (mode == 3) columnMode = true;
        if (!kept.empty()) kept.push_back(';');
        fmt::format_to(std::back_inserter(kept), "{}", mode);
      }
      if (!altScreen) {
        pass(out);
      } else if (kept.empty()) {
        replaced();
      } else {
        fmt::format_to(out_it, "\033[?{}{}", kept, final);
        replaced();
      }
      if (columnMode) {
        appendOrDeferRegion(out);
        redrawNeeded_.store(true);
      }
      return;
    }
    case 'r': {
      if (!plain) return pass(out);
      int top = n;
      int bottom = lastFree;
      if (params_.size() > 1 && params_[1] > 0 && params_[1] < bottom) bottom = params_[1];
      // A region of no rows is ignored by terminals, or taken as the whole
      // screen by some: dropped. The one set is kept, so that the writer's
      // own region writes set it again rather than the whole free part.
      if (top < bottom) {
        fmt::format_to(out_it, "\033[{};{}r", top, bottom);
        childTop_ = top > 1 ? top : 0;
        childBottom_ = bottom < lastFree ? bottom : 0;
        cursorMayBeLow_ = false;  // a region set homes the cursor
      }
      return replaced();
    }
    case 's':
    case 'u': {
      bool own = plain && params_.empty();
      if (own) noteChildSave(final == 's');
      pass(out);
      if (own && final == 'u' && regionPending_) appendOrDeferRegion(out);
      return;
    }
    case 'p':
      pass(out);
      if (intermed_ == "!") {
        // Soft reset: the terminal drops the scroll region and the saved
        // cursor.
        childSaved_ = false;
        childTop_ = childBottom_ = 0;
        appendScrollRegion(out);
        redrawNeeded_.store(true);
      }
      return;
    default:
      return pass(out);
  }
}

}  // namespace zelk::overlay
