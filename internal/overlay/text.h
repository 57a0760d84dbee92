// Text measured and cut the way a terminal shows it: escape sequences take
// no room, UTF-8 characters stay whole and wide characters take two
// columns. Used by the renderer for the status row, the boxes and the
// process viewer, which shows other programs' raw output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::overlay {

// Columns a code point takes: 0 for combining marks and zero-width
// characters, 2 for East Asian wide and emoji characters, else 1.
int CodePointWidth(char32_t cp);

// Appends the code point's UTF-8 encoding (cp at most 0x10FFFF).
void AppendUTF8(char32_t cp, std::string& out);

// Columns the text takes on a terminal; an ESC starts a sequence that ends
// with the next ASCII letter and takes no room.
int VisibleLength(std::string_view text);

// The text with spaces appended up to width columns; unchanged when it is
// already as wide.
std::string PadRight(std::string_view text, int width);
// The text centred in width columns; unchanged when it is already as wide.
std::string PadCenter(std::string_view text, int width);
// The text cut to at most width columns, its escape sequences kept and its
// characters whole; a cut text ends with an attribute reset.
std::string TruncateVisible(std::string_view text, int width);

// Another program's output made safe to draw: escape sequences (CSI, OSC,
// DCS and the rest) and control characters are removed, tabs become spaces
// to the next multiple of 8, a carriage return inside a line keeps what was
// written after it (progress bars), and invalid UTF-8 becomes U+FFFD.
// Line feeds are kept.
std::string StripControlSequences(std::string_view text);

// Text from outside (a notice, a process id, an error, a proxy address)
// made safe for one row: escape sequences and control characters (C0, DEL,
// C1) removed, line breaks and tabs as one space, invalid UTF-8 as U+FFFD.
// Every such text the renderer draws passes through it.
std::string OneLine(std::string_view text);

// One line of plain text (as StripControlSequences gives) cut into pieces
// of at most width columns, never inside a character; an empty line is one
// empty piece.
std::vector<std::string> WrapColumns(std::string_view line, int width);

// The last width columns of plain text (for an input box that shows the
// end of what was typed).
std::string TailColumns(std::string_view text, int width);

}  // namespace zelk::overlay
