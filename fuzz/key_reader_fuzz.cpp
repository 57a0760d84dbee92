// Fuzz target for the two readers of terminal bytes: the input router's key
// reader (what the user's terminal sends) and the mode tracker (what the
// child writes). The first byte shapes the run, the rest is the stream.
//
// Key reader: it reads a byte at a time, so instead of comparing splits the
// target checks that every byte comes out in exactly one key, in order (a
// dropped sequence is a key with no name that keeps its bytes), that the
// bytes it holds stay within the longest sequence, that each key's name is
// one the reader documents, and that a bracketed paste comes out unchanged:
// its bytes, up to the first paste end, are paste keys and nothing else.
//
// Mode tracker: the bytes fed whole, a byte at a time and in pieces leave
// the same state; its reset sequence, fed back, turns off what it tracks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/base/utf8.h"
#include "internal/overlay/escape_reader.h"
#include "internal/overlay/mode_tracker.h"

namespace zelk::fuzz {
namespace {

using overlay::EscapeSequenceReader;
using Key = EscapeSequenceReader::Key;

constexpr std::string_view kPasteEnd = "\x1b[201~";

bool printableText(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    size_t n = UTF8Length(s);
    if (n == 0) return false;
    auto b = static_cast<unsigned char>(s[0]);
    if (n == 1 && (b < 0x20 || b == 0x7F)) return false;
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool documentedName(const Key& k) {
  static constexpr std::string_view kNames[] = {"Up",     "Down",     "Right",   "Left",   "End",
                                                "Home",   "Delete",   "PageUp",  "PageDown", "BackTab",
                                                "Escape", "PasteStart", "PasteEnd"};
  std::string_view name = k.name;
  if (name.empty()) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  if (k.raw.size() == 1) return name == k.raw;  // an ordinary byte names itself
  if (name.starts_with("Escape+")) name.remove_prefix(7);
  // A control key sent as a sequence is named by its control byte; a
  // printable one by its text.
  if (name.size() == 1 && (static_cast<unsigned char>(name[0]) < 0x20 || name[0] == 0x7F)) return true;
  return k.name.starts_with("Escape+") && k.raw.size() == 2 ? name.size() == 1 : printableText(name);
}

// Feeds the stream a byte at a time, calling Timeout after every
// `timeoutEvery` bytes (0: only at the end), and checks what comes out.
void readKeys(std::string_view in, size_t timeoutEvery) {
  EscapeSequenceReader reader;
  std::vector<Key> keys;
  size_t emitted = 0;
  auto account = [&](size_t from) {
    for (size_t i = from; i < keys.size(); ++i) emitted += keys[i].raw.size();
  };
  for (size_t i = 0; i < in.size(); ++i) {
    size_t before = keys.size();
    reader.Feed(in[i], keys);
    if (timeoutEvery != 0 && (i + 1) % timeoutEvery == 0) reader.Timeout(keys);
    account(before);
    Check(emitted <= i + 1, "keys hold bytes not yet fed");
    const size_t held = i + 1 - emitted;
    Check(held <= EscapeSequenceReader::kMaxSequence + 1, "held bytes past the longest sequence",
          fmt::format("{}", held));
    Check(held == 0 || reader.IsPending(), "bytes held while nothing is pending", fmt::format("{}", held));
  }
  size_t before = keys.size();
  reader.Timeout(keys);
  reader.EndPaste(keys);
  account(before);
  Check(!reader.IsPending() && !reader.InPaste(), "reader still pending after the end");

  std::string joined;
  bool inPaste = false;
  std::string paste;
  for (const Key& k : keys) {
    Check(!k.raw.empty(), "a key without bytes");
    joined += k.raw;
    if (k.paste) {
      Check(inPaste, "paste text outside a paste", k.raw);
      Check(k.name.empty(), "paste text with a name", k.name);
      paste += k.raw;
      continue;
    }
    Check(documentedName(k), "undocumented key name", k.name + " <- " + k.raw);
    if (inPaste) {
      // Only the end of the paste (or the end of the input) ends it.
      Check(k.name == "PasteEnd" && k.raw == kPasteEnd, "a paste ended by something else", k.raw);
      if (timeoutEvery == 0) {
        Check(paste.find(kPasteEnd) == std::string::npos, "a paste read past its end", paste);
      }
      inPaste = false;
      paste.clear();
    }
    if (k.name == "PasteStart") inPaste = true;
  }
  Check(joined == in, "the keys' bytes are not the input", joined);
  if (timeoutEvery == 0) Check(paste.find(kPasteEnd) == std::string::npos, "a paste read past its end", paste);
}

struct Modes {
  std::string reset;
  bool alt;
  uint64_t version;
  bool operator==(const Modes&) const = default;
};

Modes track(std::string_view in, size_t step, overlay::ModeTracker& t) {
  for (size_t i = 0; i < in.size(); i += step) t.Feed(in.substr(i, step));
  return Modes{t.ResetSequence(), t.AltScreen(), t.Version()};
}

void trackModes(std::string_view in, size_t step) {
  overlay::ModeTracker whole, bytes, pieces;
  const Modes want = track(in, in.size() + 1, whole);
  Check(track(in, 1, bytes) == want, "mode tracker state differs a byte at a time");
  Check(track(in, step, pieces) == want, "mode tracker state differs in pieces");

  // The reset turns off every mode it names (the kitty flags stay marked:
  // popping them cannot tell whether the program pushed more).
  constexpr std::string_view kKitty = "\x1b[=0;1u\x1b[<99u";
  whole.Feed("\x18");  // a cancel ends any sequence under way
  whole.Feed(want.reset);
  std::string after = whole.ResetSequence();
  if (after.ends_with(kKitty)) after.resize(after.size() - kKitty.size());
  Check(after.empty(), "the reset sequence leaves modes on", after);
  Check(whole.AltScreen() == want.alt, "the reset sequence changed the alternate screen");
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  if (size == 0 || size > 4096) return 0;  // longer streams only make the run slower
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  readKeys(in, 0);
  readKeys(in, data[0] % 16);
  trackModes(in, 1 + data[0] % 11);
  return 0;
}
