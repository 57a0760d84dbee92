#include "internal/proxy/manager.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxy/proxy_test_util.h"
#include "internal/testing/testing.h"

namespace zelk::proxy {
namespace {

using ::testing::StartsWith;
using testing::SeenRequest;
using testing::Target;

class ProxyManagerTest : public ::testing::Test {
 protected:
  Target target_{[](const SeenRequest&) { return Target::Response(200, "text/plain", "ok"); }};
  ProxyManager manager_;
  ProxyConfig config(std::string id) { return {.ID = std::move(id), .TargetURL = target_.URL(), .AutoRestart = true}; }
};

// One id, one proxy: a second creation fails and the first keeps serving;
// after a stop the id is free again.
TEST_F(ProxyManagerTest, IdsAreUnique) {
  auto first = manager_.Create(Context::Background(), config("app"));
  ASSERT_TRUE(first);
  auto second = manager_.Create(Context::Background(), config("app"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrProxyExists));
  EXPECT_EQ(second.error().Message(), "proxy already exists");
  EXPECT_TRUE((*first)->IsRunning());
  EXPECT_EQ(manager_.ActiveCount(), 1);

  ASSERT_TRUE(manager_.Stop(Context::Background(), "app"));
  EXPECT_EQ(manager_.ActiveCount(), 0);
  auto missing = manager_.Stop(Context::Background(), "app");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrProxyNotFound));
  EXPECT_FALSE(manager_.Get("app"));
  ASSERT_TRUE(manager_.Create(Context::Background(), config("app")));
  EXPECT_EQ(manager_.TotalStarted(), 2);
}

// A stop that fails still frees the id: the proxy no longer serves (here it
// had been stopped behind the manager's back), so the id can be used again.
TEST_F(ProxyManagerTest, FailedStopFreesTheId) {
  auto first = manager_.Create(Context::Background(), config("app"));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Stop(Context::Background()));
  auto stopped = manager_.Stop(Context::Background(), "app");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "proxy server not running");
  EXPECT_FALSE(manager_.Get("app"));
  EXPECT_EQ(manager_.ActiveCount(), 0);
  auto again = manager_.Create(Context::Background(), config("app"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->IsRunning());
}

// Of concurrent creations with one id exactly one wins, and no loser leaves
// a server behind.
TEST_F(ProxyManagerTest, ConcurrentCreate) {
  std::atomic<int> won{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = manager_.Create(Context::Background(), config("race"));
      if (r) ++won;
      else if (Is(r.error(), ErrProxyExists)) ++exists;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(exists, 7);
  EXPECT_EQ(manager_.List().size(), 1u);
}

// A bad target registers nothing.
TEST_F(ProxyManagerTest, BadTarget) {
  auto r = manager_.Create(Context::Background(), {.ID = "bad", .TargetURL = "::nonsense"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("invalid target URL: "));
  EXPECT_TRUE(manager_.List().empty());
  EXPECT_EQ(manager_.TotalStarted(), 0);
}

// Shutdown stops the running proxies, leaves stopped ones registered and
// refuses new ones.
TEST_F(ProxyManagerTest, Shutdown) {
  auto a = manager_.Create(Context::Background(), config("a"));
  auto b = manager_.Create(Context::Background(), config("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->Stop(Context::Background()));
  ASSERT_TRUE(manager_.Shutdown(Context::Background()));
  EXPECT_FALSE((*a)->IsRunning());
  EXPECT_FALSE(manager_.Get("a"));
  EXPECT_TRUE(manager_.Get("b"));
  auto late = manager_.Create(Context::Background(), config("c"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "proxy manager is shutting down");
  EXPECT_TRUE(manager_.Shutdown(Context::Background()));  // once only
}

// A stop by the user is final and takes the proxy's image files with it; a
// shutdown keeps them only when the proxies are to come back. (The files
// stand for ones written by an earlier run under the same id, which a
// proxy takes over.)
TEST_F(ProxyManagerTest, CapturesGoWithAFinalStop) {
  zelk::testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto capture = [&](const std::string& id) {
    std::string path = dir.file(id + "-sketch-1.png");
    std::ofstream(path) << "png";
    return path;
  };
  std::string stopped = capture("a"), kept = capture("b"), notRunning = capture("c");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(manager_.Create(Context::Background(), config(id)));
  ASSERT_TRUE(manager_.Stop(Context::Background(), "a"));
  EXPECT_FALSE(std::filesystem::exists(stopped));
  ASSERT_TRUE((*manager_.Get("c"))->Stop(Context::Background()));
  ASSERT_TRUE(manager_.Shutdown(Context::Background(), /*keepCaptures=*/true));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(notRunning));

  ProxyManager other;
  ASSERT_TRUE(other.Create(Context::Background(), config("b")));
  ASSERT_TRUE(other.Create(Context::Background(), config("c")));
  ASSERT_TRUE((*other.Get("c"))->Stop(Context::Background()));
  ASSERT_TRUE(other.Shutdown(Context::Background()));
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(notRunning));
}

}  // namespace
}  // namespace zelk::proxy
