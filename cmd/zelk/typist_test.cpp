#include "cmd/zelk/typist.h"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

// Texts typed into the terminal come from web pages: escape sequences,
// control characters (DEL among them) and paste markers are taken out, line
// feeds and tabs stay.
TEST(OverlayTypist, StripControls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text\n\twith tab", "plain text\n\twith tab"},
      {"a\x1b[2Jb", "a[2Jb"},
      {"\x1b[200~pasted\x1b[201~", "pasted"},
      {"\x1b\x1b[201~[201~", "[201~"},
      {"rm\r\x03\x07\x08\x01x", "rmx"},
      {"\xC2\x9B" "31m red \xC2\x85 \xC2\xA0nbsp", "31m red  \xC2\xA0nbsp"},  // C1 CSI and NEL go
      {"h\xC3\xA9 \xFF", "h\xC3\xA9 \xEF\xBF\xBD"},
      {"ab\x7f\x7f" "c", "abc"},  // DEL would erase what the user wrote
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(StripControls(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelk::cli
