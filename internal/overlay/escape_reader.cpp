#include "internal/overlay/escape_reader.h"

#include <charconv>
#include <string_view>

#include "internal/overlay/text.h"

namespace zelk::overlay {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

bool between(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// A sequence's parameters: separated by ';', each with sub-parameters
// separated by ':'; an empty one is -1.
using Params = std::vector<std::vector<long>>;

Params parseParams(std::string_view body) {
  Params out(1, std::vector<long>(1, -1));
  for (char c : body) {
    if (c == ';') {
      out.emplace_back(1, -1);
    } else if (c == ':') {
      out.back().push_back(-1);
    } else if (c >= '0' && c <= '9') {
      long& v = out.back().back();
      v = v < 0 ? 0 : v;
      if (v < 10'000'000) v = v * 10 + (c - '0');
    }
  }
  return out;
}

long param(const Params& p, size_t i, size_t sub, long fallback) {
  if (i >= p.size() || sub >= p[i].size() || p[i][sub] < 0) return fallback;
  return p[i][sub];
}

constexpr long kShift = 1, kAlt = 2, kCtrl = 4;
// Caps Lock and Num Lock in the kitty protocol's modifiers: they change no
// key's meaning here.
constexpr long kLocks = 64 | 128;

// A key given by its code point and modifiers (the kitty protocol, xterm's
// modifyOtherKeys): named as the terminal would send it without either.
std::string keyFromCode(long code, long mods, long shifted, const std::vector<long>* text) {
  long m = (mods > 0 ? mods - 1 : 0) & ~kLocks;
  if ((m & ~(kShift | kAlt | kCtrl)) != 0) return {};  // Super, Hyper, Meta
  const bool ctrl = (m & kCtrl) != 0, alt = (m & kAlt) != 0, shift = (m & kShift) != 0;
  std::string name;
  switch (code) {
    case 27:
      return "Escape";
    case 13:
      name = "\r";
      break;
    case 9:
      if (shift) return "BackTab";
      name = "\t";
      break;
    case 127:
      name = "\x7f";
      break;
    case 8:
      name = "\x08";
      break;
    default:
      if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {};
      }
      // The private-use area holds the protocol's functional keys.
      if (code >= 0xE000 && code <= 0xF8FF) return {};
      if (ctrl) {
        long c = code >= 'A' && code <= 'Z' ? code + 32 : code;
        if ((c >= 'a' && c <= 'z') || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '_') {
          name.assign(1, static_cast<char>(c & 0x1F));
        } else if (c == ' ') {
          name.assign(1, '\0');
        } else {
          return {};
        }
      } else if (text != nullptr && !text->empty() && (*text)[0] >= 0x20 && !alt) {
        for (long cp : *text) {
          if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
          AppendUTF8(static_cast<char32_t>(cp), name);
        }
      } else {
        long c = code;
        if (shift) {
          if (shifted > 0) {
            c = shifted;
          } else if (c >= 'a' && c <= 'z') {
            c -= 32;
          }
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
        AppendUTF8(static_cast<char32_t>(c), name);
      }
  }
  return alt ? "Escape+" + name : name;
}

std::string cursorKey(char final) {
  switch (final) {
    case 'A':
      return "Up";
    case 'B':
      return "Down";
    case 'C':
      return "Right";
    case 'D':
      return "Left";
    case 'H':
      return "Home";
    case 'F':
      return "End";
    default:
      return {};
  }
}

}  // namespace

void EscapeSequenceReader::emit(std::vector<Key>& out, std::string name) {
  out.push_back(Key{std::move(name), std::move(buffer_), false});
  buffer_.clear();
  mouseLeft_ = 0;
}

void EscapeSequenceReader::Feed(char b, std::vector<Key>& out) {
  if (paste_) {
    feedPaste(b, out);
    return;
  }
  auto u = static_cast<unsigned char>(b);
  if (overflow_) {
    // The rest of a sequence too long to hold: read on to its final byte.
    if (between(u, 0x20, 0x7E)) {
      if (u >= 0x40) overflow_ = false;
      out.push_back(Key{{}, std::string(1, b), false});
      return;
    }
    overflow_ = false;
  }
  if (buffer_.empty()) {
    if (b == '\x1b') {
      buffer_.assign(1, b);
      return;
    }
    out.push_back(Key{std::string(1, b), std::string(1, b), false});
    return;
  }
  if (buffer_.size() == 1) {
    buffer_.push_back(b);
    if (b != '[' && b != 'O') emit(out, std::string("Escape+") + b);
    return;
  }
  if (mouseLeft_ > 0) {
    // An X10 mouse report: three bytes of any value follow ESC [ M.
    buffer_.push_back(b);
    if (--mouseLeft_ == 0) emit(out, {});
    return;
  }
  const bool csi = buffer_[1] == '[';
  if (csi && buffer_.size() == 2 && b == 'M') {
    buffer_.push_back(b);
    mouseLeft_ = 3;
    return;
  }
  if (between(u, 0x20, 0x3F)) {
    // Parameters and intermediates (SS3 takes parameters only, rarely).
    if (!csi && u < 0x30) {
      emit(out, buffer_.size() == 2 ? "Escape+O" : "");
      Feed(b, out);
      return;
    }
    buffer_.push_back(b);
    if (buffer_.size() > kMaxSequence) {
      emit(out, {});
      overflow_ = true;
    }
    return;
  }
  if (between(u, 0x40, 0x7E)) {
    buffer_.push_back(b);
    if (csi) {
      finishCsi(out);
    } else {
      finishSs3(out);
    }
    return;
  }
  // A byte no sequence holds: what came before means nothing, the byte
  // starts afresh.
  emit(out, buffer_.size() == 2 ? std::string("Escape+") + buffer_[1] : std::string());
  Feed(b, out);
}

void EscapeSequenceReader::finishCsi(std::vector<Key>& out) {
  const char final = buffer_.back();
  std::string_view body(buffer_);
  body = body.substr(2, body.size() - 3);
  char prefix = 0;
  if (!body.empty() && between(static_cast<unsigned char>(body[0]), 0x3C, 0x3F)) {
    prefix = body[0];
    body.remove_prefix(1);
  }
  // Intermediates, private prefixes (SGR mouse reports, the terminal's own
  // answers): nothing a menu reads.
  if (prefix != 0 || body.find_first_of(" !\"#$%&'()*+,-./<=>?") != std::string_view::npos) {
    emit(out, {});
    return;
  }
  const Params p = parseParams(body);
  // A key's release (the kitty protocol's event type 3) is not a key press.
  if (param(p, 1, 1, 1) == 3) {
    emit(out, {});
    return;
  }
  switch (final) {
    case 'u':
      emit(out, keyFromCode(param(p, 0, 0, -1), param(p, 1, 0, 1), param(p, 0, 1, -1),
                            p.size() > 2 && param(p, 2, 0, -1) >= 0 ? &p[2] : nullptr));
      return;
    case '~':
      switch (param(p, 0, 0, -1)) {
        case 27:  // xterm's modifyOtherKeys: CSI 27 ; modifiers ; code ~
          emit(out, keyFromCode(param(p, 2, 0, -1), param(p, 1, 0, 1), -1, nullptr));
          return;
        case 200:
          emit(out, "PasteStart");
          paste_ = true;
          return;
        case 201:
          emit(out, "PasteEnd");
          return;
        case 1:
        case 7:
          emit(out, "Home");
          return;
        case 4:
        case 8:
          emit(out, "End");
          return;
        case 3:
          emit(out, "Delete");
          return;
        case 5:
          emit(out, "PageUp");
          return;
        case 6:
          emit(out, "PageDown");
          return;
        default:
          emit(out, {});
          return;
      }
    case 'Z':
      emit(out, "BackTab");
      return;
    default:
      // Arrows, Home and End, with or without modifiers; 'M' with
      // parameters is a urxvt mouse report, 'I' and 'O' focus reports.
      emit(out, cursorKey(final));
      return;
  }
}

void EscapeSequenceReader::finishSs3(std::vector<Key>& out) {
  const char final = buffer_.back();
  std::string name = cursorKey(final);
  if (name.empty()) {
    // The keypad in application keypad mode.
    static constexpr std::string_view kKeypad = "0123456789";
    if (final >= 'p' && final <= 'y') {
      name.assign(1, kKeypad[static_cast<size_t>(final - 'p')]);
    } else if (final == 'M') {
      name = "\r";
    } else if (final >= 'j' && final <= 'o') {
      name.assign(1, "*+,-./"[final - 'j']);
    } else if (final == 'X') {
      name = "=";
    }
  }
  emit(out, std::move(name));
}

void EscapeSequenceReader::feedPaste(char b, std::vector<Key>& out) {
  if (b == kPasteEnd[buffer_.size()]) {
    buffer_.push_back(b);
    if (buffer_.size() == kPasteEnd.size()) {
      paste_ = false;
      emit(out, "PasteEnd");
    }
    return;
  }
  std::string text = std::move(buffer_);
  buffer_.clear();
  if (b == '\x1b') {
    buffer_.assign(1, b);
  } else {
    text.push_back(b);
  }
  if (!text.empty()) out.push_back(Key{{}, std::move(text), true});
}

void EscapeSequenceReader::Timeout(std::vector<Key>& out) {
  overflow_ = false;
  if (buffer_.empty()) return;
  if (paste_) {
    out.push_back(Key{{}, std::move(buffer_), true});
    buffer_.clear();
    return;
  }
  if (buffer_.size() == 1) {
    emit(out, "Escape");
  } else if (buffer_.size() == 2) {
    emit(out, std::string("Escape+") + buffer_[1]);
  } else {
    emit(out, {});
  }
}

void EscapeSequenceReader::EndPaste(std::vector<Key>& out) {
  if (!paste_) return;
  Timeout(out);
  paste_ = false;
}

}  // namespace zelk::overlay
