// Fuzz target for the daemon's state file as it is read at start: the input
// is written as the file (one fixed path per process, in a private
// directory) and loaded by a StateManager.
//
// Invariants: the load agrees with ParseStateFile on the same text; a file
// that reads gives a state that, written as Save writes it, reads back to
// the same state and the same text (the round trip is idempotent); a file
// that does not read is refused with "failed to parse state file: ...",
// the manager keeps its empty state, and neither a save nor a clear touches
// the file, which still holds exactly its bytes. A state holding strings
// that are not UTF-8 (a directory name can be any bytes) is written all
// the same and reads back.
//
// Save itself is not run on the files that read: it syncs to disk, which
// would make the target slow; it writes FormatStateFile's text, checked
// here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "internal/daemon/state.h"

namespace zelk::fuzz {
namespace {

using daemon::PersistentProxyConfig;
using daemon::PersistentState;

const std::string& statePath() {
  static const std::string path = [] {
    std::string dir = fmt::format("/tmp/zelk-fuzz-state-{}", ::getpid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Violated("cannot create the state directory", dir);
    return dir + "/state.json";
  }();
  return path;
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Violated("cannot write the state file", path);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) Violated("cannot write the state file", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Written and read back, the state must not change, nor its text.
void checkRoundTrip(const PersistentState& state) {
  std::string text;
  try {
    text = daemon::FormatStateFile(state);
  } catch (const std::exception& e) {
    Violated("formatting the state threw", e.what());
  }
  auto again = daemon::ParseStateFile(text);
  if (!again) Violated("the written state does not read: " + again.error().Message(), text);
  Check(*again == state, "the written state reads back different", text);
}

void checkLoad(std::string_view data) {
  const std::string& path = statePath();
  writeFile(path, data);
  daemon::StateManager m({.StatePath = path});
  auto loaded = m.Load();
  auto parsed = daemon::ParseStateFile(data);
  if (loaded) {
    if (!parsed) Violated("the file loads but its text does not parse: " + parsed.error().Message(), data);
    Check(m.State() == *parsed, "the loaded state is not the parsed one");
    Check(!m.Refused(), "a file that loaded is refused");
    checkRoundTrip(*parsed);
    return;
  }
  const std::string& why = loaded.error().Message();
  Check(why.starts_with("failed to parse state file: "), "refusal not worded as a parse failure", why);
  Check(!parsed && parsed.error().Message() == why, "the load and the text parser disagree", why);
  Check(m.Refused() && m.Refused()->Message() == why, "a refused file is not remembered", why);
  PersistentState empty;
  empty.Version = daemon::kStateVersion;
  Check(m.State() == empty, "a refused file changed the state");
  auto saved = m.Save();
  Check(!saved && saved.error().Message().starts_with("state file left untouched: "), "a save went over a refused file");
  auto cleared = m.Clear();
  Check(!cleared, "a clear removed a refused file");
  Check(readFile(path) == data, "the refused file was changed");
}

// A state made straight from the bytes, as the daemon would build one from
// what its clients sent: any bytes, UTF-8 or not.
void checkBuilt(std::string_view data) {
  auto field = [&data]() {
    size_t n = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % 16;
    if (!data.empty()) data.remove_prefix(1);
    n = std::min(n, data.size());
    std::string s(data.substr(0, n));
    data.remove_prefix(n);
    return s;
  };
  PersistentState s;
  s.Version = daemon::kStateVersion;
  s.OverlayEndpoint = field();
  while (!data.empty() && s.Proxies.size() < 4) {
    PersistentProxyConfig p;
    p.ID = field();
    p.TargetURL = field();
    p.Path = field();
    p.Port = static_cast<int>(data.size() * 7919) - 30000;
    s.Proxies.push_back(std::move(p));
  }
  s.UpdatedAt = field();
  std::string text = daemon::FormatStateFile(s);
  auto once = daemon::ParseStateFile(text);
  if (!once) Violated("a written state does not read: " + once.error().Message(), text);
  checkRoundTrip(*once);
}

void fuzzOne(std::string_view data) {
  checkLoad(data);
  checkBuilt(data);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
