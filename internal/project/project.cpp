/*
 * Classifies a directory by the marker files in it and supplies the fixed command tables. Detect
 * cleans the path, checks that it is a directory, fills in Path and a fallback Name, and moves the
 * half-built Project into detectGo, detectNode or detectPython, whichever marker is found first.
 * That function replaces Name only when the marker yields one, then sets type, commands and
 * metadata. A marker that cannot be read does not fail detection: readFile and firstCapture pass
 * on an empty optional and the fallback name stands.
 */
#include "internal/project/project.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "internal/base/fd.h"
#include "internal/base/json_reader.h"
#include "internal/base/text.h"

namespace zelk::project {
namespace {

// Lexical clean of an absolute path, as Go's filepath.Clean: no empty, "."
// or ".." elements (".." above the root stays at the root), no trailing
// slash. The file system is not consulted, so symbolic links stay as given.
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running up to and including path.size() takes the piece after the last slash too. "/a/../b/"
  // splits into "", "a", "..", "b" and "": a is pushed and popped, b stays, and the result is
  // "/b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanAbsolute(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("getwd: {}", ErrnoError(ec.value()));
  // An empty path becomes the working directory plus "/", which cleans to the working directory
  // itself.
  return cleanAbsolute(cwd.string() + "/" + std::string(path));
}

// The last element of a cleaned absolute path; the root is "/".
std::string lastElement(const std::string& path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

// The root already ends in a slash; adding another would give "//go.mod".
std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Follows links, so a dangling link counts as absent. A directory or FIFO of that name counts as
// present, and any stat failure as absent.
bool exists(const std::string& dir, std::string_view name) {
  struct stat st;
  return ::stat(joinPath(dir, name).c_str(), &st) == 0;
}

// The whole content of a regular file, or nothing when it cannot be read.
// Anything but a regular file counts as unreadable, so that a FIFO named like
// a marker cannot block detection.
std::optional<std::string> readFile(const std::string& dir, std::string_view name) {
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer. The type check then
  // works on the open descriptor, so it applies to the very file that is read.
  Fd fd(::open(joinPath(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error part way drops what was read, so callers never get a truncated text.
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The first capture of pattern in text, when it matches and captured
// something.
std::optional<std::string> firstCapture(const std::optional<std::string>& text, const RE2& pattern) {
  std::string capture;
  if (!text || !RE2::PartialMatch(*text, pattern, &capture) || capture.empty()) return std::nullopt;
  return capture;
}

CommandDef command(std::string name, std::string description, std::string executable, std::vector<std::string> args,
                   int timeout, bool persistent = false) {
  return CommandDef{std::move(name), std::move(description), std::move(executable), std::move(args), timeout,
                    persistent};
}

Project detectGo(Project project) {
  // (?m) lets ^ match at each line start, so an indented module line does not count. \S+ stops at
  // white space, which keeps a carriage return out of the name.
  static const RE2 kModule(R"((?m)^module\s+(\S+))");
  // With no slash rfind returns npos, and npos + 1 wraps to 0, so "widget" is kept whole.
  if (auto module = firstCapture(readFile(project.Path, "go.mod"), kModule)) {
    // A module path's last element names the project: acme/tools/widget is
    // widget.
    project.Name = module->substr(module->rfind('/') + 1);
  }
  project.Type = kTypeGo;
  project.Commands = DefaultGoCommands();
  if (exists(project.Path, ".golangci.yml") || exists(project.Path, ".golangci.yaml")) {
    project.Metadata["linter"] = "golangci-lint";
  }
  return project;
}

Project detectNode(Project project) {
  auto text = readFile(project.Path, "package.json");
  nlohmann::json pkg = text ? ParseJSONLenient(*text) : nlohmann::json();
  if (pkg.is_object()) {
    // get_ref throws on a value of another type, so is_string has to be tested before it.
    if (auto name = pkg.find("name");
        name != pkg.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
      project.Name = name->get<std::string>();
    }
    if (auto scripts = pkg.find("scripts"); scripts != pkg.end() && scripts->is_object()) {
      std::vector<std::string> names;
      for (const auto& [key, value] : scripts->items()) {
        // One script that is not a string discards the whole list: {"dev":"vite","n":1} leaves
        // "scripts" unset.
        if (!value.is_string()) {
          names.clear();
          break;
        }
        names.push_back(key);
      }
      if (!names.empty()) project.Metadata["scripts"] = JoinStrings(names, ",");
    }
  }

  // The first lock file found decides, in this order; npm is the answer when none of the three
  // exists, with or without a lock file of its own.
  project.PackageManager = exists(project.Path, "pnpm-lock.yaml") ? "pnpm"
                           : exists(project.Path, "yarn.lock")    ? "yarn"
                           : exists(project.Path, "bun.lockb")    ? "bun"
                                                                  : "npm";
  project.Type = kTypeNode;
  project.Commands = DefaultNodeCommands(project.PackageManager);
  if (exists(project.Path, "tsconfig.json")) project.Metadata["typescript"] = "true";
  return project;
}

// marker is the name Detect found first. setup.cfg and requirements.txt are not opened, so with
// them the directory name stays.
Project detectPython(Project project, std::string_view marker) {
  static const RE2 kPyprojectName(R"re((?m)^name\s*=\s*"([^"]+)")re");
  // Not tied to a line start, as the argument may follow "setup(" directly. "a.b" gives no name,
  // because the dot is outside the class and a closing quote must come next.
  static const RE2 kSetupName(R"re(name\s*=\s*['"]([\w-]+)['"])re");
  // Kept for the metadata checks below, which search the same text without a second read.
  std::optional<std::string> pyproject;
  if (marker == "pyproject.toml") {
    pyproject = readFile(project.Path, marker);
    if (auto name = firstCapture(pyproject, kPyprojectName)) project.Name = *name;
  } else if (marker == "setup.py") {
    if (auto name = firstCapture(readFile(project.Path, marker), kSetupName)) project.Name = *name;
  }
  project.Type = kTypePython;
  project.Commands = DefaultPythonCommands();

  // Only the pyproject.toml marker can see a pyproject.toml: it is the first
  // marker tried.
  if (marker == "pyproject.toml") {
    project.Metadata["config"] = "pyproject.toml";
    std::string_view content = pyproject ? std::string_view(*pyproject) : std::string_view();
    // A plain substring search, so a table such as [tool.poetry.dependencies] counts too.
    if (content.find("tool.poetry") != std::string_view::npos) project.Metadata["manager"] = "poetry";
    if (content.find("tool.ruff") != std::string_view::npos) project.Metadata["linter"] = "ruff";
  }
  if (exists(project.Path, "ruff.toml")) project.Metadata["linter"] = "ruff";
  // Has to come after both ruff checks: flake8 is recorded only when no linter is known yet.
  if (exists(project.Path, ".flake8") && !project.Metadata.contains("linter")) project.Metadata["linter"] = "flake8";
  return project;
}

}  // namespace

Result<Project> Detect(std::string_view path) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(abs.error());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    // Saved at once, because building the message could change errno.
    int err = errno;
    return Fail("stat {}: {}", *abs, ErrnoError(err));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ErrNotDirectory);

  Project project;
  project.Path = *abs;
  project.Name = lastElement(project.Path);
  // The order is the precedence: go.mod wins over package.json, and both win over the Python
  // markers. Each branch returns, so the moved-from project is not used again.
  if (exists(project.Path, "go.mod")) return detectGo(std::move(project));
  if (exists(project.Path, "package.json")) return detectNode(std::move(project));
  for (std::string_view marker : {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt"}) {
    if (exists(project.Path, marker)) return detectPython(std::move(project), marker);
  }
  project.Type = kTypeUnknown;
  return project;
}

std::vector<CommandDef> DefaultGoCommands() {
  return {
      command("test", "Run Go tests", "go", {"test", "-v", "./..."}, 300),
      command("test-race", "Run Go tests with race detector", "go", {"test", "-v", "-race", "./..."}, 600),
      command("build", "Build the Go project", "go", {"build", "-v", "./..."}, 300),
      command("lint", "Run golangci-lint", "golangci-lint", {"run", "./..."}, 120),
      command("vet", "Run go vet", "go", {"vet", "./..."}, 120),
      command("fmt-check", "Check formatting with gofmt", "gofmt", {"-l", "."}, 60),
      command("mod-tidy", "Run go mod tidy", "go", {"mod", "tidy"}, 60),
      command("run", "Run the main package", "go", {"run", "."}, 0, true),
  };
}

std::vector<CommandDef> DefaultNodeCommands(std::string_view packageManager) {
  std::string pm = packageManager.empty() ? "npm" : std::string(packageManager);
  // The comparison is case-sensitive, so "NPM" gets no "run" and yields "NPM dev".
  bool prefixed = pm == "npm" || pm == "bun";
  // Builds the arguments for a package script: "dev" gives {"run", "dev"} for npm and {"dev"} for
  // yarn. The install entry skips it, being a command of the package manager itself.
  auto script = [&](std::string_view name) {
    std::vector<std::string> args;
    if (prefixed) args.emplace_back("run");
    args.emplace_back(name);
    return args;
  };
  return {
      command("test", "Run tests", pm, script("test"), 300),
      command("lint", "Run linter", pm, script("lint"), 120),
      command("build", "Build the project", pm, script("build"), 300),
      command("dev", "Start development server", pm, script("dev"), 0, true),
      command("start", "Start production server", pm, script("start"), 0, true),
      command("install", "Install dependencies", pm, {"install"}, 300),
      command("typecheck", "Run TypeScript type checking", pm, script("typecheck"), 120),
  };
}

std::vector<CommandDef> DefaultPythonCommands() {
  return {
      command("test", "Run pytest", "pytest", {"-v"}, 300),
      command("test-cov", "Run pytest with coverage", "pytest", {"-v", "--cov=.", "--cov-report=term-missing"}, 300),
      command("lint", "Run ruff linter", "ruff", {"check", "."}, 120),
      command("lint-fix", "Run ruff with auto-fix", "ruff", {"check", "--fix", "."}, 120),
      command("format", "Run ruff formatter", "ruff", {"format", "."}, 60),
      command("format-check", "Check formatting with ruff", "ruff", {"format", "--check", "."}, 60),
      command("typecheck", "Run mypy type checker", "mypy", {"."}, 120),
      command("install", "Install dependencies with pip", "pip", {"install", "-r", "requirements.txt"}, 300),
      command("install-dev", "Install dev dependencies", "pip", {"install", "-e", ".[dev]"}, 300),
  };
}

const CommandDef* GetCommandByName(const Project& project, std::string_view name) {
  for (const auto& def : project.Commands) {
    if (def.Name == name) return &def;
  }
  return nullptr;
}

// Copies the names, so the list stays valid when the project changes or goes away, unlike the
// pointer from GetCommandByName.
std::vector<std::string> GetCommandNames(const Project& project) {
  std::vector<std::string> names;
  names.reserve(project.Commands.size());
  for (const auto& def : project.Commands) names.push_back(def.Name);
  return names;
}

}  // namespace zelk::project
