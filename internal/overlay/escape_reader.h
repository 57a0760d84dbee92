// Splits what the user's terminal sends into keys, the way terminals encode
// them: ordinary bytes, Alt with a key, CSI sequences read whole
// (parameters, intermediates, final byte), SS3 sequences (arrows in
// application cursor mode, the keypad in application keypad mode), the
// kitty keyboard protocol's CSI ... u and xterm's CSI 27;...~ forms, mouse
// and focus reports, and bracketed pastes. Every key keeps the bytes it came
// as, so the router can pass anything it does not want on to the child
// unchanged. A lone ESC is reported by Timeout once no further byte came.
#pragma once

#include <string>
#include <vector>

namespace zelk::overlay {

class EscapeSequenceReader {
 public:
  struct Key {
    // A one-character name for an ordinary byte; the text of a printable
    // key sent as a sequence (UTF-8); "Up", "Down", "Right", "Left", "End",
    // "Home", "Delete", "PageUp", "PageDown", "BackTab", "Escape",
    // "Escape+" and a character (Alt and a key), "PasteStart",
    // "PasteEnd". A control key sent as a sequence (kitty's Ctrl+P) is
    // named by its control byte, as the terminal would send it plainly.
    // Empty for what means nothing to a menu: mouse and focus reports, key
    // releases, keys without a name here, malformed sequences.
    std::string name;
    // The bytes as they came.
    std::string raw;
    // Bytes inside a bracketed paste (name empty).
    bool paste = false;
  };

  static constexpr size_t kMaxSequence = 64;

  EscapeSequenceReader() { buffer_.reserve(16); }

  // Reads one byte; appends the keys it completes (none, one, or two when
  // the byte ended a malformed sequence and starts something of its own).
  void Feed(char b, std::vector<Key>& out);
  // A sequence is under way (a lone ESC included).
  bool IsPending() const { return !buffer_.empty() || overflow_; }
  // Only an ESC is pending: a lone Escape so far.
  bool LoneEscapePending() const { return !paste_ && buffer_ == "\x1b"; }
  bool InPaste() const { return paste_; }
  // No further byte came: a lone ESC is Escape, ESC O is Alt+O, a cut
  // sequence means nothing; a cut paste end is paste text.
  void Timeout(std::vector<Key>& out);
  // Gives up a paste whose end never came.
  void EndPaste(std::vector<Key>& out);
  void Reset() {
    buffer_.clear();
    paste_ = false;
    overflow_ = false;
    mouseLeft_ = 0;
  }

 private:
  void feedPaste(char b, std::vector<Key>& out);
  void finishCsi(std::vector<Key>& out);
  void finishSs3(std::vector<Key>& out);
  void emit(std::vector<Key>& out, std::string name);

  std::string buffer_;
  bool paste_ = false;
  // X10 mouse reports: characters still to read after ESC [ M.
  int mouseLeft_ = 0;
  bool overflow_ = false;
};

}  // namespace zelk::overlay
