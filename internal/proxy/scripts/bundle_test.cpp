#include "internal/proxy/scripts/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace zelk::scripts {
namespace {

namespace fs = std::filesystem;

// The bundle order and labels as the page modules' design fixes them, stated
// here independently of the builder's own table.
const std::vector<std::pair<std::string, std::string>> kExpectedOrder = {
    {"core", "Core module"},
    {"utils", "Utils module"},
    {"overlay", "Overlay module"},
    {"inspection", "Inspection module"},
    {"tree", "Tree module"},
    {"visual", "Visual module"},
    {"layout", "Layout module"},
    {"interactive", "Interactive module"},
    {"capture", "Capture module"},
    {"accessibility", "Accessibility module"},
    {"audit", "Audit module"},
    {"interaction", "Interaction tracking module"},
    {"mutation", "Mutation tracking module"},
    {"toast", "Toast notification module"},
    {"voice", "Voice transcription module"},
    {"sketch", "Sketch mode module"},
    {"indicator", "Floating indicator module"},
    {"api", "API assembly module"},
};

std::string element(std::string_view host) {
  return "<script id=\"__korvane-html2canvas\" src=\"" + std::string(host) +
         "/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js\" integrity=\"" +
         std::string(kHTML2CanvasIntegrity) + "\" crossorigin=\"anonymous\" async></script>\n";
}

// Both script elements carry ids of the system's own, which audits leave out.
constexpr std::string_view kOpening = "<script id=\"__korvane-bundle\">\n(function() {\n  'use strict';\n\n";
constexpr std::string_view kClosing = "})();\n</script>\n";

// The "  // label" comment lines of a bundle, in the order they appear.
std::vector<std::string> labelsIn(const std::string& bundle) {
  std::vector<std::string> labels;
  std::istringstream in(bundle);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [name, label] : kExpectedOrder)
      if (line == "  // " + label) labels.push_back(label);
  }
  return labels;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Collects what the logger writes while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    char tmpl[] = "/tmp/zelk-bundle-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = SetLogFd(fd_);
  }
  ~CapturedLog() {
    SetLogFd(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_ = -1;
  int saved_ = 2;
  std::string path_;
};

// The repository holding the installed npm packages: found upwards from the
// test executable (build trees live inside it) or the working directory.
std::optional<fs::path> installedLibrary() {
  const fs::path rel = "node_modules/html2canvas-pro/dist/html2canvas-pro.min.js";
  std::error_code ec;
  for (fs::path start : {fs::read_symlink("/proc/self/exe", ec).parent_path(), fs::current_path(ec)}) {
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(dir / rel, ec)) return dir / rel;
      if (dir == dir.root_path()) break;
    }
  }
  return std::nullopt;
}

std::string sriSHA384(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha384(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "sha384-" + b64;
}

// With no module present the bundle is still the loader element and an empty
// strict outer function.
TEST(Bundle, EmptyBundleIsWellFormed) {
  EXPECT_EQ(buildCombinedScript({}, "https://cdn.example.test"),
            element("https://cdn.example.test") + std::string(kOpening) + std::string(kClosing));
}

// Modules are written in the table's order whatever order they arrive in,
// with their labels and one blank line between them; unknown names are left
// out.
TEST(Bundle, ModulesInTableOrder) {
  const std::vector<Module> some = {
      {"api", "// API\n(function() { window.__korvane = {}; })();"},
      {"stray", "(function() { bad(); })();"},
      {"core", "\n  // Core\n(function() { core(); })();\n\n"},
  };
  EXPECT_EQ(buildCombinedScript(some, "http://h"),
            element("http://h") + std::string(kOpening) +
                "  // Core module\n// Core\n(function() { core(); })();\n\n"
                "  // API assembly module\n// API\n(function() { window.__korvane = {}; })();\n" +
                std::string(kClosing));

  std::vector<Module> all;
  for (auto it = kExpectedOrder.rbegin(); it != kExpectedOrder.rend(); ++it) all.push_back({it->first, "// m"});
  std::vector<std::string> want;
  for (const auto& entry : kExpectedOrder) want.push_back(entry.second);
  EXPECT_EQ(labelsIn(buildCombinedScript(all, "http://h")), want);
}

// The shared bundle: built once, well formed, and carrying the embedded
// modules (each a module of the table) in the table's order.
TEST(Bundle, CombinedScript) {
  const std::string& first = GetCombinedScript();
  const std::string& second = GetCombinedScript();
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first.starts_with(element(html2canvasHost()) + std::string(kOpening)));
  EXPECT_TRUE(first.ends_with(kClosing));

  std::vector<std::string> want;
  for (const auto& [name, label] : kExpectedOrder) {
    for (const Module& m : embeddedModules())
      if (m.Name == name) want.push_back(label);
  }
  EXPECT_EQ(labelsIn(first), want);
  for (const Module& m : embeddedModules()) {
    SCOPED_TRACE(std::string(m.Name));
    EXPECT_TRUE(std::any_of(kExpectedOrder.begin(), kExpectedOrder.end(),
                            [&](const auto& entry) { return entry.first == m.Name; }))
        << "js/" << m.Name << ".js is not a module of the bundle";
  }
}

// The pinned integrity hash is the one of the html2canvas-pro file installed
// from npm, so the browser accepts the copy the tests serve.
TEST(Bundle, IntegrityMatchesInstalledLibrary) {
  auto path = installedLibrary();
  ASSERT_TRUE(path) << "node_modules/html2canvas-pro/dist/html2canvas-pro.min.js not found above the test "
                       "executable or the working directory; ./dev setup installs it";
  std::ifstream in(*path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(sriSHA384(data), kHTML2CanvasIntegrity);
}

// The host setting is used when valid; a value that could leave the
// attribute, or is not an http(s) origin, falls back to the default with one
// log line.
TEST(Bundle, HostSetting) {
  struct Case {
    std::optional<std::string> value;
    std::string host;
    bool refused;
  };
  const std::string def(kDefaultHTML2CanvasHost);
  const std::vector<Case> cases = {
      {std::nullopt, def, false},
      {"", def, false},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173", false},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173", false},
      {"https://[::1]:8443", "https://[::1]:8443", false},
      {"http://x\" onload=\"alert(1)", def, true},
      {"http://x'y", def, true},
      {"http://x></script><script>alert(1)</script>", def, true},
      {"http://x y", def, true},
      {"http://x\n", def, true},
      {"javascript:alert(1)", def, true},
      {"cdn.example.test", def, true},
      {"http://", def, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "(unset)");
    ScopedEnv env(kHTML2CanvasHostEnv, c.value);
    CapturedLog log;
    EXPECT_EQ(html2canvasHost(), c.host);
    const std::string text = log.text();
    if (c.refused) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find("ZELK_HTML2CANVAS_HOST"), std::string::npos) << text;
      EXPECT_NE(text.find("loading html2canvas-pro from https://cdn.jsdelivr.net"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }

  // The setting is read when the bundle is built.
  ScopedEnv env(kHTML2CanvasHostEnv, "http://127.0.0.1:5173");
  EXPECT_TRUE(buildCombinedScript().starts_with(element("http://127.0.0.1:5173")));
}

// Module texts are trimmed; only a bare self-invoking function is unwrapped.
TEST(WrapModule, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  \n// Core\n// sends metrics\n(function() {\n  'use strict';\n  a();\n})();\n\n",
       "// Core\n// sends metrics\n(function() {\n  'use strict';\n  a();\n})();"},
      {"(function() {\n  'use strict';\n  a();\n})();", "a();"},
      {"(function() {\n  \"use strict\";\n  'use strict';\n  if (x) { a(); }\n  \"use strict\";\n})();",
       "if (x) { a(); }\n  \"use strict\";"},
      {"(function() {\n  if (x) { a();\n", "(function() {\n  if (x) { a();"},
      {"(function() a();", "(function() a();"},
      {"(function () { a(); })();", "(function () { a(); })();"},
      {" \t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wrapModule(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelk::scripts
