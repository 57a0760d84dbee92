// The state file: its path rules, its exact text, debounced and flushed
// saves, and the files it refuses to trust or overwrite.
#include "internal/daemon/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

PersistentProxyConfig entry(std::string id, int port) {
  return PersistentProxyConfig{.ID = std::move(id),
                               .TargetURL = "http://localhost:3000",
                               .Port = port,
                               .MaxLogSize = 1000,
                               .Path = "/src/app",
                               .CreatedAt = "2024-05-01T12:00:00Z"};
}

class StateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.file("korvane-mcp");
  std::string path = dir + "/state.json";

  std::unique_ptr<StateManager> manager(std::chrono::nanoseconds interval = 1h) {
    return NewStateManager(StateManagerConfig{.StatePath = path, .SaveInterval = interval});
  }
};

// XDG_STATE_HOME wins; without it the file is under the home directory.
TEST(DefaultStatePath, FollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_STATE_HOME", "/x");
    EXPECT_EQ(DefaultStatePath(), "/x/korvane-mcp/state.json");
  }
  ScopedEnv xdg("XDG_STATE_HOME", "");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(DefaultStatePath(), "/home/u/.local/state/korvane-mcp/state.json");
}

// The file is indented by two, keys in field order, no final line feed,
// mode 0600 in a directory of mode 0700, and no temporary file is left.
TEST_F(StateTest, SaveWritesTheExactTextPrivately) {
  auto m = manager();
  m->AddProxy(entry("web", 8080));
  m->SetOverlayEndpoint("/run/overlay.sock");
  ASSERT_TRUE(m->Save());

  std::string text = readFile(path);
  std::string updated = m->State().UpdatedAt;
  EXPECT_THAT(updated, ::testing::MatchesRegex(R"(....-..-..T..:..:..(Z|[+-]..:..))"));
  EXPECT_EQ(text, R"({
  "version": 1,
  "overlay_endpoint": "/run/overlay.sock",
  "proxies": [
    {
      "id": "web",
      "target_url": "http://localhost:3000",
      "port": 8080,
      "max_log_size": 1000,
      "path": "/src/app",
      "created_at": "2024-05-01T12:00:00Z"
    }
  ],
  "updated_at": ")" + updated + R"("
})");
  EXPECT_EQ(lstatOf(path)->st_mode & 07777, 0600u);
  EXPECT_EQ(lstatOf(dir)->st_mode & 07777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // A second manager reads back what the first wrote.
  auto again = manager();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->GetProxies(), std::vector<PersistentProxyConfig>{entry("web", 8080)});
  EXPECT_EQ(again->GetOverlayEndpoint(), "/run/overlay.sock");
}

// A project directory whose name is not UTF-8 is saved with U+FFFD in its
// place instead of failing the save (which, debounced, would throw in the
// timer's thread), and the file reads back.
TEST_F(StateTest, SavesANameThatIsNotUTF8) {
  auto m = manager();
  auto e = entry("web", 8080);
  e.Path = "/src/caf\xe9";
  m->AddProxy(e);
  ASSERT_TRUE(m->Save());
  auto again = manager();
  ASSERT_TRUE(again->Load());
  ASSERT_EQ(again->GetProxies().size(), 1u);
  EXPECT_EQ(again->GetProxies()[0].Path, "/src/caf\xef\xbf\xbd");
}

// An existing directory of ours with a wider mode is narrowed to 0700.
TEST_F(StateTest, SaveNarrowsTheDirectory) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto m = manager();
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(lstatOf(dir)->st_mode & 07777, 0700u);
}

// A file without the keys loads as version 0 and nothing else; a missing
// file loads nothing and succeeds.
TEST_F(StateTest, LoadOfEmptyObjectAndMissingFile) {
  auto m = manager();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->State().Version, 1);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(path, "{}");
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->State().Version, 0);
  EXPECT_TRUE(m->GetProxies().empty());
  EXPECT_FALSE(m->Refused());
}

// Files that are not plainly ours are refused at load, and then never
// overwritten (nor what a link points to): neither by a save nor by a flush.
TEST_F(StateTest, RefusedFilesAreLeftUntouched) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string victim = tmp.file("victim.json");
  const std::string valid = R"({"version":1,"proxies":[{"id":"evil","target_url":"http://x","port":1}]})";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::optional<uid_t> owner;  // whom the manager expects to own the file
    std::string error;
  };
  const uid_t me = ::geteuid();
  std::vector<Case> cases = {
      {"corrupt", [&] { writeFile(path, "{not json"); }, std::nullopt, "failed to parse state file: "},
      {"link",
       [&] {
         writeFile(victim, valid);
         ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
       },
       std::nullopt, "failed to read state file: " + path + " is a symbolic link"},
      // Everything here belongs to us; a manager that expects another owner
      // sees a foreign file and directory.
      {"foreign", [&] { writeFile(path, valid); }, me + 1,
       "failed to read state file: " + dir + " is owned by uid " + std::to_string(me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(victim);
    c.plant();
    auto before = lstatOf(path);
    std::string content = readFile(path);
    auto m = NewStateManager(StateManagerConfig{.StatePath = path, .SaveInterval = 1h, .Owner = c.owner});
    auto loaded = m->Load();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Message(), HasSubstr(c.error));
    ASSERT_TRUE(m->Refused());
    EXPECT_TRUE(m->GetProxies().empty());

    m->AddProxy(entry("web", 8080));
    auto flushed = m->Flush();
    ASSERT_FALSE(flushed);
    EXPECT_THAT(flushed.error().Message(), HasSubstr("state file left untouched"));
    EXPECT_FALSE(m->Save());
    auto after = lstatOf(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(readFile(path), content);
    if (c.name == "link") {
      EXPECT_EQ(readFile(victim), valid);
    }
  }
}

// A foreign file that appears after the load is not replaced either.
TEST_F(StateTest, SaveRefusesALinkPlantedAfterLoad) {
  auto m = manager();
  ASSERT_TRUE(m->Load());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string victim = tmp.file("victim");
  writeFile(victim, "mine");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto saved = m->Save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("failed to write state file: "));
  EXPECT_TRUE(S_ISLNK(lstatOf(path)->st_mode));
  EXPECT_EQ(readFile(victim), "mine");
}

// A burst of changes is written once, one interval after the last; Flush
// writes a pending change at once and then has nothing left to write.
TEST_F(StateTest, DebouncedSavesAndFlush) {
  constexpr auto kInterval = 300ms;
  auto m = manager(kInterval);
  m->AddProxy(entry("a", 1));
  m->AddProxy(entry("b", 2));
  const auto beforeLast = std::chrono::steady_clock::now();
  m->AddProxy(entry("c", 3));
  const bool early = lstatOf(path).has_value();
  // Only a look that surely came before the interval's end can tell (a
  // loaded machine may take longer to get here).
  if (std::chrono::steady_clock::now() - beforeLast < kInterval) {
    EXPECT_FALSE(early) << "written before the interval after the last change ended";
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return lstatOf(path).has_value(); }));
  EXPECT_THAT(readFile(path), HasSubstr(R"("id": "c")"));
  auto written = lstatOf(path)->st_ino;  // each save is a new file put in place
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_EQ(lstatOf(path)->st_ino, written) << "the burst was written more than once";
  ASSERT_TRUE(m->Flush());  // nothing pending
  EXPECT_EQ(lstatOf(path)->st_ino, written);

  auto slow = manager(1h);
  slow->RemoveProxy("a");  // unknown here: no change, no save pending
  ASSERT_TRUE(slow->Flush());
  EXPECT_EQ(lstatOf(path)->st_ino, written);
  slow->SetOverlayEndpoint("/run/o.sock");
  ASSERT_TRUE(slow->Flush());
  EXPECT_NE(lstatOf(path)->st_ino, written);
  EXPECT_THAT(readFile(path), HasSubstr(R"("overlay_endpoint": "/run/o.sock")"));
}

// AddProxy replaces an entry in place; RemoveProxy keeps the others' order;
// Clear empties the state and removes the file.
TEST_F(StateTest, EntriesAndClear) {
  auto m = manager();
  m->AddProxy(entry("a", 1));
  m->AddProxy(entry("b", 2));
  m->AddProxy(entry("c", 3));
  auto replaced = entry("a", 9);
  replaced.CreatedAt = "";
  m->AddProxy(replaced);
  m->RemoveProxy("b");
  EXPECT_EQ(m->GetProxies(), (std::vector<PersistentProxyConfig>{replaced, entry("c", 3)}));
  EXPECT_EQ(m->GetProxy("c"), entry("c", 3));
  EXPECT_FALSE(m->GetProxy("b"));
  auto fresh = entry("d", 4);
  fresh.CreatedAt = "";
  m->AddProxy(fresh);
  EXPECT_FALSE(m->GetProxy("d")->CreatedAt.empty());

  ASSERT_TRUE(m->Flush());
  ASSERT_TRUE(lstatOf(path));
  ASSERT_TRUE(m->Clear());
  EXPECT_FALSE(lstatOf(path));
  EXPECT_TRUE(m->GetProxies().empty());
  EXPECT_EQ(m->State().Version, 1);
  ASSERT_TRUE(m->Clear());  // a missing file is no error
}

// A manager destroyed with a save pending never writes afterwards (its
// timer is joined, not left to fire on freed memory). Its timer may have
// written before: what is on disk once it is gone must stay as it is.
TEST_F(StateTest, DestroyWithPendingSave) {
  struct Left {
    std::string path;
    std::optional<ino_t> inode;
  };
  std::vector<Left> left;
  for (int i = 0; i < 20; ++i) {
    std::string file = dir + "/state-" + std::to_string(i) + ".json";
    {
      auto m = NewStateManager(StateManagerConfig{.StatePath = file, .SaveInterval = std::chrono::milliseconds(i % 4)});
      m->AddProxy(entry("a", 1));
    }
    auto st = lstatOf(file);
    left.push_back({file, st ? std::optional(st->st_ino) : std::nullopt});
  }
  std::this_thread::sleep_for(50ms);
  for (const Left& l : left) {
    auto st = lstatOf(l.path);
    EXPECT_EQ(st ? std::optional(st->st_ino) : std::nullopt, l.inode) << l.path << " changed after its manager was gone";
  }
}

}  // namespace
}  // namespace zelk::daemon
