#include "internal/proxy/capture_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The names of the files in dir, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr CaptureBudget kRoomy{.MaxFiles = 100, .MaxBytes = 1 << 20};

// Files are named by the proxy with a counter of its own, private to our
// user, and never written over: a name already taken (a planted link, a
// file) is skipped, and what it points at is left alone.
TEST(CaptureStore, NamesFilesAndNeverOverwrites) {
  zelk::testing::TempDir dir;
  CaptureStore store("web/app", dir.path(), kRoomy);
  auto first = store.Save("screenshot", "one");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, dir.file("web_app-screenshot-1.png"));
  struct stat st{};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir.file("victim")) << "keep";
  fs::create_symlink(dir.file("victim"), dir.file("web_app-sketch-2.png"));
  std::ofstream(dir.file("web_app-sketch-3.png")) << "someone else's";
  auto second = store.Save("sketch", "two");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, dir.file("web_app-sketch-4.png"));
  EXPECT_EQ(contents(*second), "two");
  EXPECT_EQ(contents(dir.file("victim")), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.file("web_app-sketch-2.png")));
  EXPECT_EQ(contents(*first), "one");
  // No temporary file is left behind.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"victim", "web_app-screenshot-1.png",
                                                         "web_app-sketch-2.png", "web_app-sketch-3.png",
                                                         "web_app-sketch-4.png"}));
}

// The oldest files go when a new one would pass the count or the byte
// budget; an image larger than the whole budget is refused and removes
// nothing.
TEST(CaptureStore, BudgetRemovesTheOldest) {
  struct Case {
    const char* name;
    CaptureBudget budget;
    std::vector<std::string> saves;
    std::vector<std::string> kept;  // sequence numbers of the files left
  };
  const Case cases[] = {
      {"count", {.MaxFiles = 3, .MaxBytes = 1000}, {"a", "b", "c", "d", "e"}, {"3", "4", "5"}},
      {"bytes", {.MaxFiles = 100, .MaxBytes = 10}, {"aaaa", "bbbb", "cccc"}, {"2", "3"}},
      {"bytes, one big", {.MaxFiles = 100, .MaxBytes = 10}, {"aa", "bb", "cc", "dddddddddd"}, {"4"}},
      {"exactly the budget", {.MaxFiles = 2, .MaxBytes = 8}, {"aaaa", "bbbb"}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::TempDir dir;
    CaptureStore store("app", dir.path(), c.budget);
    for (const auto& bytes : c.saves) ASSERT_TRUE(store.Save("screenshot", bytes));
    std::vector<std::string> want;
    int64_t total = 0;
    for (const auto& n : c.kept) {
      want.push_back("app-screenshot-" + n + ".png");
      total += static_cast<int64_t>(c.saves[std::stoul(n) - 1].size());
    }
    EXPECT_EQ(names(dir.path()), want);
    EXPECT_EQ(store.Count(), c.kept.size());
    EXPECT_EQ(store.Bytes(), total);
  }

  zelk::testing::TempDir dir;
  CaptureStore store("app", dir.path(), {.MaxFiles = 10, .MaxBytes = 4});
  ASSERT_TRUE(store.Save("sketch", "abcd"));
  auto big = store.Save("sketch", "abcde");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "image of 5 bytes exceeds the capture budget of 4 bytes");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"app-sketch-1.png"});
}

// A proxy back under the same id (a restarted daemon's) takes over the
// files of the earlier run: they count against the budget, the counter goes
// on after them, and RemoveAll removes them with its own. Other proxies'
// files, foreign names and links are never touched.
TEST(CaptureStore, TakesOverEarlierRunAndRemovesAll) {
  zelk::testing::TempDir dir;
  {
    CaptureStore earlier("app", dir.path(), kRoomy);
    ASSERT_TRUE(earlier.Save("screenshot", "1"));
    ASSERT_TRUE(earlier.Save("sketch", "2"));
  }
  CaptureStore other("app-sketch", dir.path(), kRoomy);
  ASSERT_TRUE(other.Save("sketch", "x"));
  std::ofstream(dir.file("app-notes.png")) << "mine";
  std::ofstream(dir.file("app-sketch-07.png")) << "not a name we give";
  std::ofstream(dir.file("victim")) << "keep";
  fs::create_symlink(dir.file("victim"), dir.file("app-screenshot-9.png"));

  CaptureStore store("app", dir.path(), {.MaxFiles = 3, .MaxBytes = 1000});
  auto next = store.Save("screenshot", "3");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, dir.file("app-screenshot-3.png"));
  EXPECT_EQ(store.Count(), 3u);
  auto fourth = store.Save("screenshot", "4");  // the earlier run's oldest goes
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fs::exists(dir.file("app-screenshot-1.png")));

  store.RemoveAll();
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"app-notes.png", "app-screenshot-9.png",
                                                         "app-sketch-07.png", "app-sketch-sketch-1.png",
                                                         "victim"}));
  auto after = store.Save("screenshot", "5");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "proxy stopped");
  EXPECT_EQ(store.Count(), 0u);
}

// The budget's unset limits come from the environment; values that are
// not positive whole numbers give the defaults.
TEST(CaptureStore, BudgetFromEnvironment) {
  SetLogFd(-1);
  struct Case {
    std::optional<std::string> files, bytes;
    CaptureBudget want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {kDefaultMaxCaptures, kDefaultMaxCaptureBytes}},
      {"5", " 1048576 ", {5, 1048576}},
      {"0", "-3", {kDefaultMaxCaptures, kDefaultMaxCaptureBytes}},
      {"ten", "12MB", {kDefaultMaxCaptures, kDefaultMaxCaptureBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.value_or("unset"));
    if (c.files) ::setenv(kMaxCapturesEnv, c.files->c_str(), 1);
    if (c.bytes) ::setenv(kMaxCaptureBytesEnv, c.bytes->c_str(), 1);
    auto b = ResolveCaptureBudget({});
    ::unsetenv(kMaxCapturesEnv);
    ::unsetenv(kMaxCaptureBytesEnv);
    EXPECT_EQ(b.MaxFiles, c.want.MaxFiles);
    EXPECT_EQ(b.MaxBytes, c.want.MaxBytes);
  }
  ::setenv(kMaxCapturesEnv, "5", 1);
  auto given = ResolveCaptureBudget({.MaxFiles = 7, .MaxBytes = 9});
  ::unsetenv(kMaxCapturesEnv);
  EXPECT_EQ(given.MaxFiles, 7);
  EXPECT_EQ(given.MaxBytes, 9);
  SetLogFd(2);
}

// What a page calls a capture is kept only as a harmless label.
TEST(CaptureStore, Labels) {
  const std::pair<std::string, std::string> cases[] = {
      {"ctx_m1abc2def3g", "ctx_m1abc2def3g"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a b\n<c>", "a_b__c_"},
      {"", ""},
      {std::string(300, 'x'), std::string(128, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CaptureLabel(in), want) << in;
}

}  // namespace
}  // namespace zelk::proxy
