/*
 * Works through the text once from front to back, taking off either a whole paste marker or one
 * character, and keeps what is not a control.
 */
#include "cmd/zelk/typed_text.h"

#include "internal/base/utf8.h"

namespace zelk::cli {

std::string StripControls(std::string_view text) {
  static constexpr std::string_view kPasteMarkers[] = {"\x1b[200~", "\x1b[201~"};
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    bool marker = false;
    for (auto m : kPasteMarkers) {
      if (text.starts_with(m)) {
        text.remove_prefix(m.size());
        marker = true;
        break;
      }
    }
    if (marker) continue;
    std::string_view c = TakeUTF8Character(text);
    auto b0 = static_cast<unsigned char>(c[0]);
    // DEL is the terminal's erase key: it would eat what the user wrote.
    bool c0 = c.size() == 1 && ((b0 < 0x20 && c[0] != '\n' && c[0] != '\t') || b0 == 0x7F);
    // U+0085 arrives as C2 85 and is dropped; C2 A0, the no-break space, lies above 9F and stays.
    bool c1 = c.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(c[1]) <= 0x9F;
    if (!c0 && !c1) out += c;
  }
  return out;
}

}  // namespace zelk::cli
