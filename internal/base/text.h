// Go-style text helpers: "%q" quoting and "%v" printing of lists, so that
// messages read exactly as users and peers of this program expect them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The text in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \u/\U for non-printable
// code points. Printable UTF-8 passes through unchanged.
std::string Quote(std::string_view s);

// "%v" of a list of strings: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// The items joined by sep.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);

// ASCII upper case, as used for protocol words.
std::string ToUpper(std::string_view s);
// ASCII lower case, for case-blind comparisons of names, headers and hosts.
std::string ToLower(std::string_view s);
// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace zelk
