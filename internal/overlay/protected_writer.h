// The protected writer: parses the child's output as a stream of terminal
// control sequences and rewrites the few that would reach the bottom rows of
// the terminal, which belong to the overlay's status row. It keeps a scroll
// region that ends above those rows, so that ordinary output scrolls inside
// the child's part of the screen, and swallows the child's switches to the
// alternate screen, which the overlay uses for its menu.
//
// The writer does not follow text, line feeds or most cursor movements: the
// scroll region keeps ordinary output out of the protected rows, and only
// the absolute moves and the region itself are rewritten. A region the
// child sets for itself is kept (cut to the free rows); while it ends above
// the last free row, output below it can reach the protected rows, and a
// redraw is asked for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/overlay/ticker.h"
#include "internal/overlay/writer.h"

namespace zelk::overlay {

struct FilterConfig {
  // Rows reserved at the bottom of the terminal (the wrapper uses 1).
  int ProtectBottomRows = 1;
  // Period of the redraw ticker (the wrapper uses 200 ms); the ticker runs
  // only when this is positive and OnRedraw is set.
  std::chrono::nanoseconds RedrawInterval{0};
  // Redraws the overlay after the child may have damaged the status row.
  // Runs on the ticker's thread, outside the writer's lock.
  std::function<void()> OnRedraw{};
  // How long an overlay frame waits for the child to restore a cursor it
  // saved. A child that saves and never restores (a `tput sc` left alone)
  // would otherwise keep the status row from ever being drawn; past this
  // the frame is drawn and the child's saved position may be lost.
  std::chrono::nanoseconds SavedCursorHold{std::chrono::seconds(1)};
};

// Parser states, numbered as the terminal's own sequence grammar is usually
// laid out. StringEscape follows an ESC inside any string: a backslash
// ends the string, any other byte ends it too and starts a new escape
// sequence, as on terminals. CSIIgnore swallows the rest of a control
// sequence too long to hold (see kMaxHeldCSI) or malformed.
enum class ParseState : uint8_t {
  Ground = 0,
  Escape = 1,
  CSIEntry = 2,
  CSIParam = 3,
  CSIIntermediate = 4,
  OSCString = 5,
  StringEscape = 6,
  DCS = 7,
  SOS = 8,
  PM = 9,
  APC = 10,
  CSIIgnore = 11,
};

class ProtectedWriter final : public Writer {
 public:
  // A string (OSC, DCS, SOS, PM, APC) held longer than this is passed on:
  // the held bytes are written and the rest of the string follows as it
  // comes, so an unterminated string neither holds back later output nor
  // grows without bound.
  static constexpr size_t kMaxHeldString = 16 * 1024;
  // A control sequence longer than this is no sequence any program writes;
  // it is dropped whole, so that its final byte cannot act on the terminal
  // with parameters nobody checked.
  static constexpr size_t kMaxHeldCSI = 1024;
  // A string held this long without its end is passed on the same way
  // (see FlushStaleString), so a stray string start cannot stall the screen.
  static constexpr std::chrono::milliseconds kMaxHeldStringTime{100};

  // Starts in Ground; starts the redraw ticker when the config asks for
  // one. out must outlive the writer. width and height are the terminal's
  // full size.
  static std::unique_ptr<ProtectedWriter> New(Writer& out, int width, int height, FilterConfig config);
  ~ProtectedWriter() override { Stop(); }

  // Filters data and makes at most one write to out. The count is always
  // data's length; the error is that of the write to out.
  WriteResult Write(std::string_view data) override;

  // Stores the terminal's new size and writes the scroll region for it;
  // when the terminal grew, the rows that were protected are cleared with
  // it, since they are the child's now.
  WriteResult SetSize(int width, int height);
  // Writes the scroll region again (after the overlay drew, say).
  //
  // Every region write saves and restores the cursor around it. The
  // terminal has one save slot, so while the child holds a saved cursor (up
  // to SavedCursorHold) or a long string is being passed on, the region
  // waits: it is written right after the child's restore or the string's
  // end, or on a later call, and a redraw is requested meanwhile.
  WriteResult EnforceScrollRegion();
  // For the output gate's replay: marks the region in place (opening
  // false), then returns the region write to put before the output kept
  // since (opening true): the marked region, no taller than the current
  // one; empty when none was marked (the child held a saved cursor or a
  // string was being passed on).
  std::string ReplayRegion(bool opening);
  void RequestRedraw() { redrawNeeded_.store(true); }
  // Changes the number of protected rows (0 gives the child the whole
  // terminal) and writes the scroll region for it.
  WriteResult SetProtectBottomRows(int rows);
  // Writes one frame of the overlay (the status row) to direct, bypassing
  // the filter, in turn with the child's output. Refused, with a redraw
  // requested, while the child holds a saved cursor (between its save and
  // restore) or is in the middle of a string passed on: the frame's own
  // save and restore would break them. Should the child have origin mode
  // on, the frame's rows would count from the child's region: a frame that
  // opens with a cursor save turns origin mode off right after it (the
  // frame's restore brings the child's back), whatever the child did, since
  // terminals differ on which resets end origin mode.
  bool WriteOverlay(std::string_view frame, Writer& direct);
  // Ends the redraw ticker and waits for it. Later writes still filter.
  void Stop();
  // Passes on a string held since kMaxHeldStringTime before now (the rest
  // follows as it comes, as past kMaxHeldString); a passed-on string that
  // got no byte for SavedCursorHold is taken as ended. The ticker calls it
  // on every tick; returns true when it wrote or ended a string.
  bool FlushStaleString(std::chrono::steady_clock::time_point now);

  // The cursor as the child last placed it with the moves the writer
  // follows (1-based; 0 before any).
  std::pair<int, int> CursorPosition() const { return {cursorRow_.load(), cursorCol_.load()}; }
  // True when a redraw is due; for tests and for callers that redraw
  // without the ticker.
  bool RedrawPending() const { return redrawNeeded_.load(); }
  // Bytes of a sequence or of a UTF-8 character held back until it
  // completes (bounded by the caps).
  size_t HeldBytes();
  // Reads and clears the redraw request.
  bool TakeRedrawRequest() { return redrawNeeded_.exchange(false); }

 private:
  ProtectedWriter(Writer& out, int width, int height, FilterConfig config);

  void feed(std::string_view data, std::string& out);
  void pass(std::string& out);
  void beginEscape();
  void finishParam();
  void ignoreSequence();
  static size_t incompleteUTF8Tail(std::string_view text);
  void handleCSI(char final, std::string& out);
  void appendScrollRegion(std::string& out);
  // The region the terminal should have: the child's own, cut to the rows
  // above the protected ones, or all of those rows.
  std::pair<int, int> regionRows() const;
  // The last row above the protected ones (1 when none is left).
  int lastFreeRow() const { return std::max(1, height_ - protectRows_); }
  // Text or a sequence went out as it came: asks for a redraw while output
  // may have gone below the child's region into the protected rows.
  void noteOutputAsItCame();
  // Appends the region now, or marks it pending while the child holds a
  // saved cursor.
  void appendOrDeferRegion(std::string& out);
  bool childHoldsCursor() const;
  // A save (true) or restore (false) of the cursor by the child.
  void noteChildSave(bool saved) {
    if (saved && !childSaved_) childSavedAt_ = std::chrono::steady_clock::now();
    childSaved_ = saved;
  }
  WriteResult writeScrollRegion();
  bool inString() const;
  void enterString(ParseState s);
  // Returns false when b is not consumed: it ended the string and starts
  // the next sequence.
  bool stringByte(char b, std::string& out);
  void endString(std::string& out);

  Writer& out_;
  std::mutex mu_;
  const FilterConfig config_;
  int width_;
  int height_;
  int protectRows_;
  int protectedRow_;
  // The child saved the cursor (ESC 7, CSI s) and has not restored it yet;
  // since when.
  bool childSaved_ = false;
  std::chrono::steady_clock::time_point childSavedAt_{};
  ParseState state_ = ParseState::Ground;
  std::vector<int> params_;
  std::string paramBuf_;
  std::string intermed_;
  std::string escBuf_;
  // The start of a UTF-8 character that ended the last write, held until
  // the write that finishes it.
  std::string utf8Tail_;
  // The string being read outgrew kMaxHeldString or kMaxHeldStringTime: its
  // bytes go straight to the output until its end (an ESC inside it is
  // still held until the next byte tells what it is).
  bool streaming_ = false;
  std::chrono::steady_clock::time_point stringStartedAt_{};
  // The last write that left a passed-on string open.
  std::chrono::steady_clock::time_point lastStreamedAt_{};
  // A scroll region was asked for while it could not be written (see
  // EnforceScrollRegion); it is written as soon as it can.
  bool regionPending_ = false;
  // Rows that belonged to the status row before the terminal grew, cleared
  // with the next region write (0: none).
  int clearFrom_ = 0;
  int clearTo_ = 0;
  // The scroll region the child set last, where it is not the whole free
  // part (0: the first row, the last free row).
  int childTop_ = 0;
  int childBottom_ = 0;
  // Output went out below such a region: the cursor may be in the
  // protected rows until the child moves it to a row (or sets a region).
  bool cursorMayBeLow_ = false;
  // The region's bottom row marked by ReplayRegion (0: none).
  int markedBottom_ = 0;
  std::string outBuf_;
  std::atomic<int32_t> cursorRow_{0};
  std::atomic<int32_t> cursorCol_{0};
  std::atomic<bool> redrawNeeded_{false};
  std::unique_ptr<Ticker> redrawTicker_;
};

}  // namespace zelk::overlay
