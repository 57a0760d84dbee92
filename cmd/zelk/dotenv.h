// Loading of a project's `.env` file at start-up.
//
// A developer keeps settings such as API keys in a `.env` file beside the
// project; zelk reads it before parsing the command line so that those
// settings reach the daemon and the tools as ordinary environment variables.
// The process environment always wins: the file only fills in what is unset.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::cli {

// Parses dotenv text into KEY, VALUE pairs in file order (a key given twice
// appears twice). Understood forms:
//   KEY=value            unquoted, trimmed; " # text" after it is a comment
//   export KEY=value     the `export ` prefix is ignored
//   KEY='literal'        nothing inside single quotes is special
//   KEY="a\nb"           \n \r \t \" \\ are escapes; may span several lines
//   # comment            whole-line comments and blank lines are skipped
// A key is a letter or `_` followed by letters, digits, `_` or `.`. Lines
// that are not of these forms (no `=`, a bad key, an unterminated quote,
// text after a closing quote) are skipped, and parsing resumes on the next
// line.
std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view text);

// Keys a `.env` file may not set. The file belongs to whatever repository
// the user happens to work in, and the daemon and every child inherit what it
// sets, so a cloned project must not be able to reopen the proxy to the
// network, widen the page channel's allowed hosts, move the screenshot
// library or a service to a host of its choosing (zelk's own `ZELK_*`
// settings), nor change which programs and libraries run (PATH, LD_*, the
// shell and its start-up files). These stay settable in the real environment.
bool IsEnvironmentOnlyKey(std::string_view key);

// What LoadDotenv does with a file's text, given which variables the
// environment already sets (isSet): the variables to set, each key once with
// the file's last value for it, in the order the file first defines them;
// and the keys refused because only the environment may set them, sorted,
// each once.
struct DotenvPlan {
  std::vector<std::pair<std::string, std::string>> Set;
  std::vector<std::string> Refused;
};
DotenvPlan PlanDotenv(std::string_view text, const std::function<bool(const std::string&)>& isSet);

// Reads `path`, if it exists, and sets each variable it defines that is not
// already set in the process environment (one set to the empty string counts
// as set). When the file defines a key twice the later value wins. Keys that
// only the environment may set are skipped and their names (never their
// values) logged in one line. A missing or unreadable file is ignored
// silently. Call it before any thread starts: it modifies the environment.
void LoadDotenv(const std::string& path = ".env");

}  // namespace zelk::cli
