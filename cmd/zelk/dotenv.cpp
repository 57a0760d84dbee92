#include "cmd/zelk/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace zelk::cli {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }


std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

struct Entry {
  std::optional<std::pair<std::string, std::string>> pair;  // empty for a skipped line
  std::size_t next;                                         // where the following line starts
};

// Decodes a double-quoted body; unknown escapes are kept as written so that
// Windows paths and regular expressions survive.
std::string unescapeDouble(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// Parses the entry starting at `pos`, which may run over several lines when
// its value is quoted.
Entry parseEntry(std::string_view text, std::size_t pos) {
  std::size_t lineEnd = text.find('\n', pos);
  if (lineEnd == std::string_view::npos) lineEnd = text.size();
  const Entry skip{std::nullopt, lineEnd + 1};
  std::string_view line = text.substr(pos, lineEnd - pos);

  std::size_t i = skipBlanks(line, 0);
  if (i == line.size() || line[i] == '#') return skip;
  if (line.substr(i).starts_with("export") && i + 6 < line.size() && isBlank(line[i + 6])) {
    i = skipBlanks(line, i + 6);
  }
  std::size_t keyStart = i;
  if (i == line.size() || !isKeyStart(line[i])) return skip;
  while (i < line.size() && isKeyChar(line[i])) ++i;
  std::string key(line.substr(keyStart, i - keyStart));
  i = skipBlanks(line, i);
  if (i == line.size() || line[i] != '=') return skip;
  std::size_t rawStart = i + 1;  // the value as written, blanks included
  i = skipBlanks(line, rawStart);

  if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
    char quote = line[i];
    std::size_t open = pos + i;  // offsets from here on are into `text`
    std::size_t close = open + 1;
    for (; close < text.size() && text[close] != quote; ++close) {
      if (quote == '"' && text[close] == '\\') ++close;
    }
    if (close >= text.size()) return skip;
    std::size_t restEnd = text.find('\n', close);
    if (restEnd == std::string_view::npos) restEnd = text.size();
    std::string_view rest = TrimSpace(text.substr(close + 1, restEnd - close - 1));
    if (!rest.empty() && rest.front() != '#') return Entry{std::nullopt, restEnd + 1};
    std::string_view body = text.substr(open + 1, close - open - 1);
    std::string value = quote == '"' ? unescapeDouble(body) : std::string(body);
    return Entry{std::pair{std::move(key), std::move(value)}, restEnd + 1};
  }

  // Unquoted: a `#` starts a comment only after white space, so values such
  // as colour codes and URL fragments keep theirs.
  std::string_view raw = line.substr(rawStart);
  for (std::size_t j = 1; j < raw.size(); ++j) {
    if (raw[j] == '#' && isBlank(raw[j - 1])) {
      raw = raw.substr(0, j);
      break;
    }
  }
  return Entry{std::pair{std::move(key), std::string(TrimSpace(raw))}, lineEnd + 1};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }

  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t pos = 0; pos < text.size();) {
    Entry entry = parseEntry(text, pos);
    if (entry.pair) out.push_back(std::move(*entry.pair));
    pos = entry.next;
  }
  return out;
}

bool IsEnvironmentOnlyKey(std::string_view key) {
  // ZDOTDIR and XDG_CONFIG_HOME say where zsh and fish read their start-up
  // files, and the wrapper runs the user's shell interactively.
  static constexpr std::string_view kExact[] = {"PATH", "SHELL", "BASH_ENV", "ENV", "ZDOTDIR", "XDG_CONFIG_HOME"};
  for (std::string_view k : kExact) {
    if (key == k) return true;
  }
  return key.starts_with("ZELK_") || key.starts_with("LD_");
}

DotenvPlan PlanDotenv(std::string_view text, const std::function<bool(const std::string&)>& isSet) {
  // A key the file defines again takes the later value; anything set before
  // is kept.
  DotenvPlan plan;
  std::map<std::string, std::size_t> ours;  // key -> index in plan.Set
  std::set<std::string> refused;
  for (auto& [key, value] : ParseDotenv(text)) {
    if (IsEnvironmentOnlyKey(key)) {
      refused.insert(key);
      continue;
    }
    if (auto it = ours.find(key); it != ours.end()) {
      plan.Set[it->second].second = std::move(value);
      continue;
    }
    if (isSet(key)) continue;
    ours.emplace(key, plan.Set.size());
    plan.Set.emplace_back(std::move(key), std::move(value));
  }
  plan.Refused.assign(refused.begin(), refused.end());
  return plan;
}

void LoadDotenv(const std::string& path) {
  // Plain read(2): a stream would throw when the path is a directory.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }

  DotenvPlan plan = PlanDotenv(text, [](const std::string& key) { return std::getenv(key.c_str()) != nullptr; });
  for (const auto& [key, value] : plan.Set) ::setenv(key.c_str(), value.c_str(), 1);
  if (!plan.Refused.empty()) {
    std::string names;
    for (const auto& key : plan.Refused) names += (names.empty() ? "" : ", ") + key;
    Logf("ignored in {}: {} (set these in the environment instead)", path, names);
  }
}

}  // namespace zelk::cli
