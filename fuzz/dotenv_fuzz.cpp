// Fuzz target for the `.env` reader: the input is a file from a repository
// the user happens to work in. Every key that comes through is well formed;
// the keys only the environment may set are never planned to be set, and are
// named as refused; a variable already set is left alone and a key defined
// twice takes its last value. The text parses the same with CRLF line ends,
// with a byte order mark, and with a final line feed; every value, written
// back as a double-quoted entry (and, where it can be, as a plain one),
// reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/zelk/dotenv.h"
#include "fuzz/fuzz_support.h"

namespace zelk::fuzz {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool wellFormedKey(std::string_view key) {
  return !key.empty() && isKeyStart(key[0]) && std::all_of(key.begin(), key.end(), isKeyChar);
}

// Stands in for the process environment: whether a variable is set depends
// on its name only, so the run is deterministic.
bool presetInEnvironment(const std::string& key) { return key.size() % 3 == 0; }

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A value that reads back as itself when written without quotes.
bool plainable(std::string_view v) {
  if (v.empty()) return true;
  if (isBlank(v.front()) || isBlank(v.back()) || v.front() == '\'' || v.front() == '"' || v.front() == '#') {
    return false;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n' || (v[i] == '#' && i > 0 && isBlank(v[i - 1]))) return false;
    // TrimSpace may know blanks beyond the reader's own.
    if (static_cast<unsigned char>(v[i]) < 0x20 && v[i] != '\t') return false;
  }
  return true;
}

void checkPlan(const Pairs& parsed, const cli::DotenvPlan& plan) {
  std::set<std::string> refused;
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (const auto& [key, value] : parsed) {
    if (cli::IsEnvironmentOnlyKey(key)) {
      refused.insert(key);
      continue;
    }
    if (presetInEnvironment(key)) continue;
    if (!last.contains(key)) order.push_back(key);
    last[key] = value;
  }
  Check(plan.Refused == std::vector<std::string>(refused.begin(), refused.end()), "refused keys misreported");
  Check(plan.Set.size() == order.size(), "planned variables are not the file's eligible keys");
  for (size_t i = 0; i < plan.Set.size(); ++i) {
    const auto& [key, value] = plan.Set[i];
    Check(!cli::IsEnvironmentOnlyKey(key), "an environment-only key would be set", key);
    Check(!presetInEnvironment(key), "a variable already set would be overwritten", key);
    Check(key == order[i], "planned variables out of file order", key);
    Check(value == last[key], "a key defined twice does not take its last value", key);
  }
}

void fuzzOne(std::string_view text) {
  const Pairs parsed = cli::ParseDotenv(text);
  Check(cli::ParseDotenv(text) == parsed, "parsing is not deterministic");
  for (const auto& [key, value] : parsed) Check(wellFormedKey(key), "malformed key came through", key);
  checkPlan(parsed, cli::PlanDotenv(text, presetInEnvironment));

  // Line ends and a byte order mark change nothing.
  Check(cli::ParseDotenv(std::string(text) + "\n") == parsed, "a final line feed changes the result");
  if (!text.starts_with("\xEF\xBB\xBF")) {
    Check(cli::ParseDotenv("\xEF\xBB\xBF" + std::string(text)) == parsed, "a byte order mark changes the result");
  }
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Check(cli::ParseDotenv(crlf) == parsed, "CRLF line ends change the result");
  }

  // Written back, every entry reads back as itself.
  std::string quotedText, plainText;
  Pairs plainPairs;
  for (const auto& [key, value] : parsed) {
    quotedText += key + "=" + quoted(value) + "\n";
    if (plainable(value)) {
      plainText += "export " + key + " = " + value + "  # written back\n";
      plainPairs.emplace_back(key, value);
    }
  }
  Check(cli::ParseDotenv(quotedText) == parsed, "a double-quoted value does not read back", quotedText);
  Check(cli::ParseDotenv(plainText) == plainPairs, "a plain value does not read back", plainText);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
