// What a text from outside may type into the wrapped tool. Texts come from
// web pages and other processes and are not trusted: the typist types them
// only after StripControls, so that a text cannot send escape sequences, end
// a paste early, erase what the user is writing or press Enter by itself.
#pragma once

#include <string>
#include <string_view>

namespace zelk::cli {

// The text without ESC, C0 controls other than LF and TAB, DEL, C1
// controls (U+0080 to U+009F) and the bracketed-paste markers ESC [ 200 ~
// and ESC [ 201 ~; invalid UTF-8 bytes become U+FFFD (so a raw 8-bit C1
// byte comes out as U+FFFD, never as itself). The result is valid UTF-8.
std::string StripControls(std::string_view text);

}  // namespace zelk::cli
