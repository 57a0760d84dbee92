/*
 * Checks the reference table in two ways: its rows against one another, and the Markdown built
 * from it against literal text. The consistency test compares the names, categories, signatures
 * and parameter lists within the table. The overview test then takes the same rows as its
 * expectations and follows them through the rendered text, while the remaining tests look up
 * single entries by name. The tests share only the constant table, so they can run in any order. A
 * change to a quoted row, the layout or the number of rows has to be matched here.
 */
#include "internal/tools/reference.h"

#include <set>

#include <gtest/gtest.h>

namespace zelk::tools {
namespace {

// Every row names a known category, a unique name its signature starts with,
// and parameters of the form "name: type - explanation".
TEST(APIReference, TableIsConsistent) {
  // Exact sizes make a dropped or added row show up even when the remaining rows are consistent;
  // adding a function means raising the second number.
  EXPECT_EQ(KorvaneAPIDocs.Categories.size(), 16u);
  EXPECT_EQ(KorvaneAPIDocs.Functions.size(), 78u);
  std::set<std::string> categories;
  for (const auto& c : KorvaneAPIDocs.Categories) categories.insert(c.Name);
  std::set<std::string> names;
  for (const auto& f : KorvaneAPIDocs.Functions) {
    SCOPED_TRACE(f.Name);
    // The set's insert reports false for a name already present, so a repeated row fails at its
    // second occurrence.
    EXPECT_TRUE(names.insert(f.Name).second) << "listed twice";
    EXPECT_TRUE(categories.contains(f.Category)) << f.Category;
    // Including the parenthesis makes the match cover the whole name: a signature "logs(x)" would
    // not pass for the name "log".
    EXPECT_TRUE(f.Signature.starts_with(f.Name + "(")) << f.Signature;
    EXPECT_FALSE(f.Description.empty());
    EXPECT_FALSE(f.Returns.empty());
    EXPECT_NE(f.Example.find("__korvane."), std::string::npos) << f.Example;
    // The parameters name the signature's arguments, in order.
    std::string args = f.Signature.substr(f.Name.size() + 1);
    // Drops the closing parenthesis. For "log(message, level?, data?)" this leaves "message,
    // level?, data?", and for "isConnected()" it leaves an empty string, which agrees with an
    // empty parameter list.
    args.pop_back();
    std::string fromParams;
    for (const auto& p : f.Parameters) {
      size_t colon = p.find(": ");
      // The search for the dash starts at the colon, so a " - " earlier in the text cannot count
      // as the separator. The check below also wants a name without spaces and at least one
      // character after the dash.
      size_t dash = p.find(" - ", colon);
      EXPECT_TRUE(colon != std::string::npos && colon > 0 && dash != std::string::npos && dash + 3 < p.size() &&
                  p.substr(0, colon).find(' ') == std::string::npos)
          << p;
      std::string arg = p.substr(0, colon);
      if (!fromParams.empty()) fromParams += ", ";
      // Parameter rows carry no optional mark, so it is taken from the signature: "level" becomes
      // "level?" because "level?" occurs in the arguments.
      fromParams += arg + (args.find(arg + "?") != std::string::npos ? "?" : "");
    }
    // Comparing the rebuilt list as one string catches a missing, extra, renamed or reordered
    // parameter alike.
    EXPECT_EQ(fromParams, args);
  }
}

// The overview: the fixed head, the categories in order, each function under
// its category heading (a heading opening whenever the category changes, so
// the two composites at the end reopen inspection and layout), the examples
// and the closing hint.
TEST(APIReference, Overview) {
  const std::string overview = GetAPIOverview();
  const std::string head =
      "# __korvane API Reference\n\n"
      "The proxy injects a `window.__korvane` object with diagnostic functions.\n\n"
      "## Categories\n\n"
      "- **logging**: Send custom log messages to the proxy server\n"
      "- **screenshot**: Capture screenshots of the page or elements\n";
  ASSERT_TRUE(overview.starts_with(head)) << overview.substr(0, 400);
  // Each heading brings its own blank line in front, which after the blank line below the section
  // title gives three newlines before the first one.
  EXPECT_NE(overview.find("- **connection**: WebSocket connection status\n\n## Quick Reference\n\n\n### logging\n"
                          "- `log(message, level?, data?)` - Send a custom log message to the proxy server\n"),
            std::string::npos);

  // Headings in order, as they are written.
  std::vector<std::string> headings;
  const std::string quick = overview.substr(overview.find("## Quick Reference"));
  // The pattern is five characters long, so the name starts at at + 5 and runs to the next
  // newline. With a match at 20 and "tree" as the name, that newline is at 29 and the length is 29
  // - 20 - 5 = 4.
  for (size_t at = quick.find("\n### "); at != std::string::npos; at = quick.find("\n### ", at + 1)) {
    headings.push_back(quick.substr(at + 5, quick.find('\n', at + 1) - at - 5));
  }
  // Sixteen categories give eighteen headings, since the last two repeat earlier ones.
  EXPECT_EQ(headings, (std::vector<std::string>{"logging", "screenshot", "inspection", "tree", "visual", "layout",
                                                "overlay", "interactive", "capture", "accessibility", "audit",
                                                "interactions", "mutations", "indicator", "sketch", "connection",
                                                "inspection", "layout"}));

  // Every category and every function, in table order.
  size_t at = 0;
  // The position carries over from one search to the next, and on into the functions loop, so a
  // row out of table order is not found.
  for (const auto& c : KorvaneAPIDocs.Categories) {
    SCOPED_TRACE(c.Name);
    at = overview.find("- **" + c.Name + "**: " + c.Description + "\n", at);
    ASSERT_NE(at, std::string::npos);
  }
  for (const auto& f : KorvaneAPIDocs.Functions) {
    SCOPED_TRACE(f.Name);
    // Neighbouring lines share a newline: the one ending a row also begins the next row's pattern.
    // Searching from the start of the previous match, not from its end, keeps that newline
    // available.
    at = overview.find("\n- `" + f.Signature + "` - " + f.Description + "\n", at);
    ASSERT_NE(at, std::string::npos);
  }
  // These three pin the first function directly below its heading, with no blank line between; the
  // last two tie the composites to the reopened headings.
  EXPECT_NE(overview.find("\n### connection\n- `isConnected()` - "), std::string::npos);
  EXPECT_NE(overview.find("\n### inspection\n- `inspect(selector)` - "), std::string::npos);
  EXPECT_NE(overview.find("\n### layout\n- `diagnoseLayout(selector?)` - "), std::string::npos);

  const std::string tail =
      "\n## Common Examples\n\n"
      "```javascript\n"
      "// Take a screenshot\n"
      "await __korvane.screenshot('homepage')\n"
      "\n"
      "// Log a message\n"
      "__korvane.log('User clicked', 'info', {target: 'button'})\n"
      "\n"
      "// Get last click with mouse trail\n"
      "__korvane.interactions.getLastClickContext()\n"
      "\n"
      "// Highlight recent DOM changes\n"
      "__korvane.mutations.highlightRecent(5000)\n"
      "\n"
      "// Inspect an element\n"
      "__korvane.inspect('#submit-btn')\n"
      "\n"
      "// Run accessibility audit\n"
      "__korvane.auditAccessibility()\n"
      "```\n"
      "\n"
      "Use `proxy {action: \"exec\", id: \"...\", describe: \"functionName\"}` for detailed function docs.\n";
  // Joining the last function's line to the tail shows that nothing comes between them and that
  // this row ends the table.
  EXPECT_TRUE(overview.ends_with("` - Diagnose page-wide layout issues, optionally with one element's stacking\n" +
                                 tail))
      << overview.substr(overview.size() - 900);
}

// Whole entries, with and without a Parameters section.
TEST(APIReference, FunctionDescription) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The second function takes no arguments, so its entry must leave out the Parameters heading
  // altogether instead of showing an empty section.
  const Case cases[] = {
      {"log",
       "# log\n\n"
       "Send a custom log message to the proxy server\n\n"
       "**Category:** logging\n\n"
       "**Signature:**\n```javascript\nlog(message, level?, data?)\n```\n\n"
       "**Parameters:**\n"
       "- message: string - The log message\n"
       "- level: string - Log level: debug, info, warn, error (default: info)\n"
       "- data: object - Optional additional data\n\n"
       "**Returns:** void\n\n"
       "**Example:**\n```javascript\n__korvane.log('User clicked button', 'info', {buttonId: 'submit'})\n```\n"},
      {"getStatus",
       "# getStatus\n\n"
       "Get detailed WebSocket connection status\n\n"
       "**Category:** connection\n\n"
       "**Signature:**\n```javascript\ngetStatus()\n```\n\n"
       "**Returns:** string - connecting, connected, closing, closed, not_initialized, unknown\n\n"
       "**Example:**\n```javascript\nconsole.log(__korvane.getStatus())\n```\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = GetFunctionDescription(c.name);
    // Has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }

  // The screenshot example is one line: a backslash and an n join its calls.
  auto shot = GetFunctionDescription("screenshot");
  ASSERT_TRUE(shot);
  EXPECT_NE(shot->find("await __korvane.screenshot('homepage')\\nawait __korvane.screenshot('header', "
                       "'#main-header')\n```\n"),
            std::string::npos)
      << *shot;
}

// Names match exactly: dotted members are found by their full name only.
TEST(APIReference, FunctionNames) {
  auto history = GetFunctionDescription("interactions.getHistory");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->starts_with("# interactions.getHistory\n\n")) << *history;
  EXPECT_NE(history->find("**Category:** interactions\n\n"), std::string::npos);
  EXPECT_NE(history->find("**Parameters:**\n- count: number - Number of interactions to return (default: 50)\n\n"
                          "**Returns:** "),
            std::string::npos)
      << *history;

  // In turn: a member without its prefix, a wrong case, an empty name, a category that is only the
  // prefix of function names, and a dotted name that is not in the table.
  for (const char* name : {"getHistory", "Log", "", "interactions", "sketch.clearAll"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GetFunctionDescription(name));
  }
}

}  // namespace
}  // namespace zelk::tools
