// The key table of the control server: what a key press sends to the wrapped
// tool.
#pragma once

#include <string>
#include <string_view>

namespace zelk::cli {

// The bytes a key press sends: the escape sequence of a named key (modifiers
// ignored), or a one-byte key (read as Latin-1) with Ctrl, Alt or Shift
// applied, as UTF-8. Empty, and nothing is to be sent, for a key of more than
// one byte that has no name here and for a C1 control byte.
std::string BuildKeySequence(std::string_view key, bool ctrl, bool alt, bool shift);

}  // namespace zelk::cli
