// The key table of the control server: what a key press sends to the wrapped
// tool.
#pragma once

#include <string>
#include <string_view>

namespace zelk::cli {

// The bytes a key press sends: the escape sequence of a named key (modifiers
// ignored), or one byte with Ctrl, Alt or Shift applied. Empty for a key of
// more than one byte that has no name here.
std::string BuildKeySequence(std::string_view key, bool ctrl, bool alt, bool shift);

}  // namespace zelk::cli
