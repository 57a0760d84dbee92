/*
 * Builds the wording that tool callers see: the tool descriptions, the short result messages and
 * the error texts. Descriptions are assembled once, during static initialization; three of them
 * come from line tables that also feed a shorter legacy variant, cut out by line number. The
 * message functions keep no state and just format their arguments. Daemon errors enter through
 * formatDaemonError, which hands a structured refusal to formatStructuredError and wraps anything
 * else in a generic failure text.
 */
#include "internal/tools/catalogue.h"

#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/daemon/client.h"

namespace zelk::tools {

namespace {

// Puts a newline between lines but none after the last, so {"a", "", "b"} becomes "a\n\nb" and an
// empty list gives an empty string. The flag, rather than a test for empty output, decides on the
// separator: with {"", "a"} the output is still empty at the second line, yet the newline is due.
template <typename Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (auto line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// A braced list cannot deduce the template parameter above, so this overload accepts it. The empty
// angle brackets force the call to the template; without them the function would pick itself and
// recurse without end.
std::string joinLines(std::initializer_list<std::string_view> lines) { return joinLines<>(lines); }

// Lines first to last (numbered from 1, both included) of a description.
std::vector<std::string_view> linesOf(const std::vector<std::string_view>& lines, size_t first, size_t last) {
  // Turns the inclusive range into iterators by lowering only the first bound: 10 to 15 becomes
  // offsets 9 up to but not including 15, six lines. Callers must keep first at 1 or more, last at
  // least first, and last within the table, because the bounds are not checked. The views still
  // point at the string literals, so no text is copied.
  return {lines.begin() + static_cast<std::ptrdiff_t>(first - 1), lines.begin() + static_cast<std::ptrdiff_t>(last)};
}

// Lets a legacy text mix ranges cut from a table with lines written in place. Parts keep their
// order, and no separator is added between them, so a blank line has to be present in one of the
// parts.
std::vector<std::string_view> concat(std::initializer_list<std::vector<std::string_view>> parts) {
  std::vector<std::string_view> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

// Adjacent literals are glued together by the compiler, so only the \n escapes break lines in the
// result, not the layout of the source.
const std::string kDetectDescription =
    "Detect project type and available scripts.\nExample: detect {path: \".\"} → {type: \"go\", scripts: [\"test\", "
    "\"build\", \"lint\"]}";

// Some pieces end in the middle of a sentence, so the space before a closing quote is part of the
// text: dropping the one after "immediately for" would run two words together.
const std::string kRunDescription =
    "Run a project script or raw command.\n\nModes:\n  background (default): Returns process_id immediately for "
    "tracking via proc tool\n  foreground: Waits for completion, returns exit_code/state/runtime (output via proc)\n  "
    "foreground-raw: Waits for completion, returns exit_code/state/runtime + stdout/stderr\n\nExamples:\n  run "
    "{script_name: \"test\"}\n  run {script_name: \"test\", mode: \"foreground\"}\n  run {script_name: \"test\", mode: "
    "\"foreground-raw\"}\n  run {raw: true, command: \"go\", args: [\"mod\", \"tidy\"], mode: \"foreground-raw\"}";

const std::string kProcDescription =
    "Manage running processes.\nExamples:\n  proc {action: \"list\"}\n  proc {action: \"status\", process_id: "
    "\"test\"}\n  proc {action: \"output\", process_id: \"test\", tail: 20}\n  proc {action: \"output\", process_id: "
    "\"test\", grep: \"FAIL\"}\n  proc {action: \"stop\", process_id: \"test\"}\n  proc {action: \"cleanup_port\", "
    "port: 3000}";

// Each entry is one line of output and an empty entry is a blank line; joinLines adds the
// newlines, so entries carry none.
const std::string kDaemonDescription = joinLines({
    "Manage the korvane daemon service.",
    "",
    "The daemon is a background process that maintains persistent state for",
    "processes and proxies across MCP client connections.",
    "",
    "Actions:",
    "  status: Check if daemon is running",
    "  info: Get daemon information (version, uptime, statistics)",
    "  start: Start the daemon (auto-starts if needed)",
    "  stop: Stop the daemon gracefully",
    "  restart: Restart the daemon",
    "",
    "Examples:",
    "  daemon {action: \"status\"}",
    "  daemon {action: \"info\"}",
    "  daemon {action: \"start\"}",
    "  daemon {action: \"stop\"}",
    "  daemon {action: \"restart\"}",
    "",
    "The daemon auto-starts when needed, so manual start is rarely required.",
});

namespace {

// The description line by line; the legacy texts below are cut from it by
// line number, counted from 1.
const std::vector<std::string_view> kProxyLines = {
    "Manage reverse proxy servers with traffic logging and frontend instrumentation.",
    "",
    "Actions:",
    "  start: Create and start a reverse proxy",
    "  stop: Stop a running proxy",
    "  status: Get proxy status and statistics",
    "  list: List all running proxies",
    "  exec: Execute JavaScript in connected browser clients",
    "  toast: Send toast notification to connected browsers",
    "",
    "Examples:",
    "  proxy {action: \"start\", id: \"dev\", target_url: \"http://localhost:3000\"}",
    "  proxy {action: \"status\", id: \"dev\"}",
    "  proxy {action: \"list\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"document.title\"}",
    "  proxy {action: \"toast\", id: \"dev\", toast_message: \"Build complete!\", toast_type: \"success\"}",
    "  proxy {action: \"stop\", id: \"dev\"}",
    "",
    "The proxy automatically:",
    "  - Assigns a stable port based on the target URL (same URL always gets same port)",
    "  - Logs all HTTP traffic (requests/responses)",
    "  - Injects JavaScript to capture frontend errors",
    "  - Captures performance metrics (page load, resources)",
    "  - Provides WebSocket endpoint for metrics",
    "  - Injects __korvane API with 50+ diagnostic functions",
    "",
    "Port selection:",
    "  - Default: A stable port derived from target URL hash (range 10000-60000)",
    "  - Only specify 'port' if you need a specific port number",
    "  - The assigned port is returned in the response's 'listen_addr' field",
    "",
    "Toast notifications:",
    "  proxy {action: \"toast\", id: \"dev\", toast_message: \"Task complete\"}",
    "  proxy {action: \"toast\", id: \"dev\", toast_type: \"error\", toast_title: \"Build Failed\", toast_message: \"See console for details\"}",
    "  proxy {action: \"toast\", id: \"dev\", toast_type: \"warning\", toast_message: \"Slow network detected\", toast_duration: 8000}",
    "  Toast types: success, error, warning, info (default)",
    "",
    "__korvane API (injected into browser):",
    "  proxy {action: \"exec\", help: true}                    # Full API overview",
    "  proxy {action: \"exec\", describe: \"screenshot\"}        # Detailed function docs",
    "  proxy {action: \"exec\", describe: \"interactions.getLastClick\"}",
    "",
    "Common __korvane examples:",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.screenshot('homepage')\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.log('test', 'info', {data: 1})\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.interactions.getLastClickContext()\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.mutations.highlightRecent(5000)\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.inspect('#submit-btn')\"}",
    "  proxy {action: \"exec\", id: \"dev\", code: \"__korvane.auditAccessibility()\"}",
    "",
    "Each proxy has separate log storage and WebSocket connections.",
};

}  // namespace

namespace {

// The description line by line; the legacy texts below are cut from it by
// line number, counted from 1.
const std::vector<std::string_view> kProxyLogLines = {
    "Query and analyze proxy traffic logs.",
    "",
    "Actions:",
    "  query: Search logs with filters (default)",
    "  clear: Clear all logs for a proxy",
    "  stats: Get log statistics",
    "",
    "Log Types:",
    "  http: HTTP request/response pairs",
    "  error: Frontend JavaScript errors with stack traces",
    "  performance: Page load and resource timing metrics",
    "  custom: Custom log messages from __korvane.log()",
    "  screenshot: Screenshots captured via __korvane.screenshot()",
    "  execution: Results of executed JavaScript code",
    "  response: JavaScript execution responses",
    "  interaction: User interactions (clicks, keyboard, scroll)",
    "  mutation: DOM mutations (added, removed, modified elements)",
    "  panel_message: Messages sent from the floating indicator panel",
    "  sketch: Sketches/wireframes from sketch mode (includes JSON data and PNG image path)",
    "",
    "Examples:",
    "  proxylog {proxy_id: \"dev\", types: [\"http\"], methods: [\"GET\"]}",
    "  proxylog {proxy_id: \"dev\", types: [\"error\"]}",
    "  proxylog {proxy_id: \"dev\", types: [\"sketch\"]}",
    "  proxylog {proxy_id: \"dev\", types: [\"panel_message\"]}",
    "  proxylog {proxy_id: \"dev\", since: \"5m\", limit: 50}",
    "  proxylog {proxy_id: \"dev\", action: \"stats\"}",
    "  proxylog {proxy_id: \"dev\", action: \"clear\"}",
    "",
    "Each proxy maintains its own separate log storage.",
};

}  // namespace

namespace {

// The description line by line; the legacy texts below are cut from it by
// line number, counted from 1.
const std::vector<std::string_view> kCurrentPageLines = {
    "Get current page sessions with grouped resources and metrics.",
    "",
    "Actions:",
    "  list: List all active page sessions (default)",
    "  get: Get detailed information for a specific session",
    "  clear: Clear all page sessions",
    "",
    "A page session groups together:",
    "  - The initial HTML document request",
    "  - All associated resource requests (JS, CSS, images, etc.)",
    "  - Frontend JavaScript errors from that page",
    "  - Performance metrics (page load time, paint timing, etc.)",
    "  - User interactions (clicks, keyboard, scroll, etc.)",
    "  - DOM mutations (added, removed, modified elements)",
    "",
    "Examples:",
    "  currentpage {proxy_id: \"dev\"}",
    "  currentpage {proxy_id: \"dev\", action: \"get\", session_id: \"page-1\"}",
    "  currentpage {proxy_id: \"dev\", action: \"clear\"}",
    "",
    "The list action returns summary counts (interaction_count, mutation_count).",
    "The get action returns full interaction and mutation history for debugging.",
    "",
    "This provides a high-level view of active pages and their resources.",
};

}  // namespace

const std::string kProxyDescription = joinLines(kProxyLines);
const std::string kProxyLogDescription = joinLines(kProxyLogLines);
const std::string kCurrentPageDescription = joinLines(kCurrentPageLines);

// Legacy mode has no toast action.
const std::string kProxyDescriptionLegacy =
    joinLines(concat({linesOf(kProxyLines, 1, 8), linesOf(kProxyLines, 10, 15), linesOf(kProxyLines, 17, 30),
                      linesOf(kProxyLines, 37, 51)}));

// Legacy mode converts fewer log kinds, and says so.
const std::string kProxyLogDescriptionLegacy = joinLines(concat({
    linesOf(kProxyLogLines, 1, 14),
    {
        "  response: JavaScript execution responses returned to MCP client",
        "",
        "Examples:",
        "  proxylog {proxy_id: \"dev\", types: [\"http\"], methods: [\"GET\"]}",
        "  proxylog {proxy_id: \"dev\", types: [\"error\"]}",
        "  proxylog {proxy_id: \"dev\", types: [\"performance\"]}",
        "  proxylog {proxy_id: \"dev\", types: [\"custom\"], limit: 50}",
        "  proxylog {proxy_id: \"dev\", types: [\"screenshot\"]}",
        "  proxylog {proxy_id: \"dev\", types: [\"execution\"]}",
        "  proxylog {proxy_id: \"dev\", types: [\"response\"]}",
        "  proxylog {proxy_id: \"dev\", url_pattern: \"/api\", status_codes: [500, 502]}",
    },
    linesOf(kProxyLogLines, 26, 30),
}));

// Legacy mode does not fill interactions and mutations.
const std::string kCurrentPageDescriptionLegacy = joinLines(concat({
    linesOf(kCurrentPageLines, 1, 12),
    {
        "",
        "Examples:",
        "  currentpage {proxy_id: \"dev\"}",
        "  currentpage {proxy_id: \"dev\", action: \"list\"}",
        "  currentpage {proxy_id: \"dev\", action: \"get\", session_id: \"page-1\"}",
        "  currentpage {proxy_id: \"dev\", action: \"clear\"}",
        "",
        "This provides a high-level view of active pages and their resources,",
        "making it easy to understand page load behavior and debug issues.",
    },
}));

std::string proxyStartedMessage(std::string_view listenAddr) {
  auto colon = listenAddr.rfind(':');
  return fmt::format("Proxy started. Access at http://localhost{}",
                     colon == std::string_view::npos ? listenAddr : listenAddr.substr(colon));
}

std::string proxyStoppedMessage(std::string_view id) { return fmt::format("Proxy {} stopped", id); }

// Zero gets its own sentence, so finding nothing to kill reads as a normal outcome rather than as
// "Killed 0".
std::string cleanupPortMessage(size_t killed, int port) {
  return killed == 0 ? fmt::format("No processes found listening on port {}", port)
                     : fmt::format("Killed {} process(es) on port {}", killed, port);
}

std::string logsClearedMessage(std::string_view proxyID) { return fmt::format("Logs cleared for proxy {}", proxyID); }

std::string sessionsClearedMessage(std::string_view proxyID) {
  return fmt::format("Page sessions cleared for proxy {}", proxyID);
}

// The result is passed as an argument, not as part of the format string, so braces in it, as in
// {"a": 1}, come out unchanged.
std::string execSucceededMessage(std::string_view result, std::string_view duration) {
  return fmt::format("JavaScript executed successfully.\nResult: {}\nDuration: {}", result, duration);
}

std::string execFailedMessage(std::string_view error) { return fmt::format("JavaScript execution failed: {}", error); }

mcp::ToolResult errorResult(std::string message) { return mcp::ToolResult::Error(std::move(message)); }

// The pointer is tested before its Structured member, and both must be set to take the detailed
// path. Any other error keeps its own text behind the tool name, as in "proxy failed: ...".
Error formatDaemonError(const Error& err, std::string_view toolName) {
  if (const auto* refusal = daemon::AsDaemonError(err); refusal && refusal->Structured) {
    return formatStructuredError(*refusal->Structured, toolName);
  }
  return Errorf("{} failed: {}", toolName, err);
}

// Picks the wording by Code, and each branch reads only the fields it needs. Optional lists are
// added only when filled, so no heading appears without values. The returned error carries just
// the finished text.
Error formatStructuredError(const protocol::StructuredError& e, std::string_view toolName) {
  std::string text;
  if (e.Code == protocol::kCodeNotFound) {
    text = fmt::format("{}: not found - {}", toolName, e.Message);
  } else if (e.Code == protocol::kCodeMissingParam) {
    // With Param "id" and tool "proxy" this gives "proxy: id is required". The two lists below are
    // independent, so both can follow, each after a blank line.
    text = fmt::format("{}: {} is required", toolName, e.Param);
    if (!e.ValidActions.empty()) {
      text += fmt::format("\n\nValid values for {}: {}", e.Param, JoinStrings(e.ValidActions, ", "));
    }
    if (!e.ValidParams.empty()) text += fmt::format("\n\nValid values: {}", JoinStrings(e.ValidParams, ", "));
  } else if (e.Code == protocol::kCodeInvalidAction) {
    text = fmt::format("{}: unknown action {}", toolName, Quote(e.Action));
    if (!e.ValidActions.empty()) {
      // The list shows the actions as received, while the examples pass them through ToLower. This
      // branch ends with a newline after the last example, unlike the others.
      text += fmt::format("\n\nValid actions: {}\n\nExamples:\n", JoinStrings(e.ValidActions, ", "));
      for (const auto& action : e.ValidActions) {
        // Doubled braces are how fmt writes a literal brace; single ones would be read as a
        // placeholder.
        text += fmt::format("  {} {{action: {}, ...}}\n", toolName, Quote(ToLower(action)));
      }
    }
  } else if (e.Code == protocol::kCodeInvalidCommand) {
    // The tool name is left out here, as the message concerns the command itself, and ValidActions
    // supplies the list of commands.
    text = fmt::format("unknown command {}", Quote(e.Command));
    if (!e.ValidActions.empty()) text += fmt::format("\n\nValid commands: {}", JoinStrings(e.ValidActions, ", "));
  } else {
    // Codes without a branch of their own still produce a usable text from Message alone.
    text = fmt::format("{}: {}", toolName, e.Message);
  }
  return Error(std::move(text));
}

}  // namespace zelk::tools
