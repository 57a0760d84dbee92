// Texts of the command layer that need no process to check.
#include "cmd/zelk/cli.h"

#include <gtest/gtest.h>

#include "internal/base/timeutil.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

// The uptime of daemon info (rounded to whole seconds, in Go's form): zero
// units kept below the first.
TEST(Cli, InfoUptime) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},      {12s, "12s"},        {90s, "1m30s"},         {240s, "4m0s"},
      {3600s, "1h0m0s"}, {3723s, "1h2m3s"}, {1499ms, "1s"},         {59500ms, "1m0s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatGoDuration(std::chrono::round<std::chrono::seconds>(d)), want);
  }
}

}  // namespace
}  // namespace zelk::cli
