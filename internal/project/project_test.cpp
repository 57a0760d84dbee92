/*
 * Checks detection, the command tables, lookup by name and the JSON form of the records.
 * ScratchDir and makeEntries build real directory trees, Detect runs on them, and the results are
 * compared field by field, with command tables flattened to text by line and lines. WorkingDir
 * changes the working directory of the whole process, so tests using it must not run beside others
 * in the same process. Those tests declare ScratchDir first: destruction runs in reverse, so the
 * old working directory is back before the scratch tree is deleted.
 */
#include "internal/project/project.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace zelk::project {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with its contents at the end.
class ScratchDir {
 public:
  // mkdtemp writes the final name into its argument, hence a local array and not a pointer to a
  // literal. When it fails, path_ stays empty, which tests can check and the destructor respects.
  ScratchDir() {
    char tmpl[] = "/tmp/zelk-project-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would delete the same tree a second time, possibly while the first object is still in
  // use.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The reference is good only as long as this object; Detect.Errors keeps one for the length of
  // the test.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the rest of the scope in another working directory.
class WorkingDir {
 public:
  // saved_ is set before the body changes the directory. If dir cannot be entered, current_path
  // throws, the destructor does not run, and nothing needs restoring.
  explicit WorkingDir(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  // Errors are dropped here for the same reason as in ScratchDir: a destructor must not throw.
  ~WorkingDir() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

// kDir and kFifo make markers that exist but are not regular files, so they select a type without
// giving a name. kLink serves both for a link that resolves and for one that dangles.
enum class Kind { kFile, kDir, kFifo, kLink };

// One entry of a fixture project; for kLink the content is the link target.
struct Entry {
  // Relative to the fixture directory; it may contain slashes, as in "sub/go.mod".
  std::string name;
  std::string content;
  // The default lets a case that needs a plain file give just a name and its content.
  Kind kind = Kind::kFile;
};

// Creates dir even when entries is empty, which the "empty directory" case relies on. The function
// returns void because ASSERT_EQ needs that; a failed assertion leaves only this function, and the
// calling test goes on.
void makeEntries(const std::string& dir, const std::vector<Entry>& entries) {
  fs::create_directories(dir);
  for (const auto& e : entries) {
    fs::path at = fs::path(dir) / e.name;
    // Makes "sub" before "sub/go.mod" is written; for a name without slashes this is dir itself
    // and changes nothing.
    fs::create_directories(at.parent_path());
    switch (e.kind) {
      // The temporary stream is closed at the end of the statement, so the content is on file
      // before Detect reads it.
      case Kind::kFile: std::ofstream(at, std::ios::binary) << e.content; break;
      case Kind::kDir: fs::create_directories(at); break;
      // Nobody opens the writing end, so a reader that opened this FIFO in blocking mode would
      // hang the test.
      case Kind::kFifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      // The target is stored as given and resolved from the link's own directory: "real.json"
      // finds its neighbour, while "nowhere" leads to nothing. The target need not exist when the
      // link is made.
      case Kind::kLink: fs::create_symlink(e.content, at); break;
    }
  }
}

// "scripts" lists names in no defined order; compare them as a set.
std::map<std::string, std::string> normalized(std::map<std::string, std::string> metadata) {
  // Metadata without this key is returned unchanged, so the helper can be applied to each kind of
  // project.
  if (auto it = metadata.find("scripts"); it != metadata.end()) {
    std::vector<std::string> names;
    std::string rest = it->second;
    // Each round takes the name before the first comma and erases both: "dev,build,test" gives
    // dev, then build, and leaves "test" in rest.
    for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1))
      names.push_back(rest.substr(0, at));
    // What is left has no comma: the last name, or the sole one of a list that never had any.
    names.push_back(rest);
    // Expected values must therefore be written in sorted order, as in "build,dev,test".
    std::sort(names.begin(), names.end());
    it->second = JoinStrings(names, ",");
  }
  return metadata;
}

// One table line as the command tables are written: name, description,
// command line, timeout, persistent.
std::string line(const CommandDef& def) {
  // Words are joined by single spaces without quoting, so an argument containing a space would
  // look like two. None of the default tables has such an argument.
  std::vector<std::string> words{def.Command};
  words.insert(words.end(), def.Args.begin(), def.Args.end());
  return fmt::format("{} | {} | {} | {} | {}", def.Name, def.Description, JoinStrings(words, " "), def.Timeout,
                     def.Persistent ? "yes" : "no");
}

// Comparing these lists checks the number and order of entries as well as their content, and a
// mismatch prints as readable text.
std::vector<std::string> lines(const std::vector<CommandDef>& defs) {
  std::vector<std::string> out;
  for (const auto& def : defs) out.push_back(line(def));
  return out;
}

// The last element of each fixture path in ProjectKinds, and so the name Detect must fall back to.
constexpr std::string_view kDir = "fixture-dir";

// One directory to build and what Detect must report for it. type is a view, which is fine for the
// kType constants because they live as long as the program. packageManager is also used to choose
// the expected Node table.
struct DetectCase {
  std::string label;
  std::vector<Entry> entries;
  std::string_view type;
  std::string name;
  std::string packageManager;
  std::map<std::string, std::string> metadata;
};

// Each kind of project is told from its marker files, with its name, package
// manager, metadata and default table; unreadable or malformed markers fall
// back to the directory name.
TEST(Detect, ProjectKinds) {
  // As an expected name it says that the marker gave none.
  const std::string dirName(kDir);
  const std::map<std::string, std::string> none;
  // Holds for each project chosen by pyproject.toml, even when that is a directory and cannot be
  // read; cases with more facts spell out the whole map.
  const std::map<std::string, std::string> pyConfig{{"config", "pyproject.toml"}};
  // Existence and content are tested apart. A go.mod that is a directory or FIFO still makes a Go
  // project, because only stat decides that, but the name falls back. A dangling link fails stat,
  // so that directory is unknown. The cases with several markers or lock files list the winner's
  // rivals too, to fix the precedence: in "pnpm before yarn" both lock files exist and pnpm must
  // be reported.
  const DetectCase cases[] = {
      // Go
      {"module path's last element",
       {{"go.mod", "module acme/tools/widget\n\ngo 1.22\n"}},
       kTypeGo,
       "widget",
       "",
       none},
      {"major version suffix", {{"go.mod", "module acme/tools/v2\n"}}, kTypeGo, "v2", "", none},
      {"module without slash", {{"go.mod", "module widget\n"}}, kTypeGo, "widget", "", none},
      {"module line after a comment, CRLF",
       {{"go.mod", "// generated\r\nmodule  example.com/x/svc\r\ngo 1.22\r\n"}},
       kTypeGo,
       "svc",
       "",
       none},
      {"first module line wins", {{"go.mod", "module a/first\nmodule b/second\n"}}, kTypeGo, "first", "", none},
      {"indented module line is none", {{"go.mod", "  module acme/x\n"}}, kTypeGo, dirName, "", none},
      {"no module line", {{"go.mod", "go 1.22\n"}}, kTypeGo, dirName, "", none},
      {"go.mod is a directory", {{"go.mod", "", Kind::kDir}}, kTypeGo, dirName, "", none},
      {"go.mod is a FIFO", {{"go.mod", "", Kind::kFifo}}, kTypeGo, dirName, "", none},
      {"golangci.yml",
       {{"go.mod", "module a/b\n"}, {".golangci.yml", ""}},
       kTypeGo,
       "b",
       "",
       {{"linter", "golangci-lint"}}},
      {"golangci.yaml",
       {{"go.mod", "module a/b\n"}, {".golangci.yaml", ""}},
       kTypeGo,
       "b",
       "",
       {{"linter", "golangci-lint"}}},
      {"go before node and python",
       {{"go.mod", "module a/b\n"}, {"package.json", R"({"name":"web"})"}, {"pyproject.toml", ""}},
       kTypeGo,
       "b",
       "",
       none},
      // Node: name
      {"package name", {{"package.json", R"({"name":"shop","version":"1.0.0"})"}}, kTypeNode, "shop", "npm", none},
      {"scoped package name", {{"package.json", R"({"name":"@acme/shop"})"}}, kTypeNode, "@acme/shop", "npm", none},
      {"empty name", {{"package.json", R"({"name":""})"}}, kTypeNode, dirName, "npm", none},
      {"name not a string", {{"package.json", R"({"name":5})"}}, kTypeNode, dirName, "npm", none},
      {"no name", {{"package.json", R"({"version":"1.0.0"})"}}, kTypeNode, dirName, "npm", none},
      {"invalid JSON", {{"package.json", R"({"name":"shop",)"}}, kTypeNode, dirName, "npm", none},
      {"top level not an object", {{"package.json", R"(["shop"])"}}, kTypeNode, dirName, "npm", none},
      {"empty package.json", {{"package.json", ""}}, kTypeNode, dirName, "npm", none},
      {"linked package.json",
       {{"real.json", R"({"name":"linked"})"}, {"package.json", "real.json", Kind::kLink}},
       kTypeNode,
       "linked",
       "npm",
       none},
      // Node: lock files
      {"pnpm lock", {{"package.json", "{}"}, {"pnpm-lock.yaml", ""}}, kTypeNode, dirName, "pnpm", none},
      {"yarn lock", {{"package.json", "{}"}, {"yarn.lock", ""}}, kTypeNode, dirName, "yarn", none},
      {"bun lock", {{"package.json", "{}"}, {"bun.lockb", ""}}, kTypeNode, dirName, "bun", none},
      {"pnpm before yarn",
       {{"package.json", "{}"}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
       kTypeNode,
       dirName,
       "pnpm",
       none},
      {"yarn before bun",
       {{"package.json", "{}"}, {"bun.lockb", ""}, {"yarn.lock", ""}},
       kTypeNode,
       dirName,
       "yarn",
       none},
      {"text bun.lock is not bun's marker",
       {{"package.json", "{}"}, {"bun.lock", ""}},
       kTypeNode,
       dirName,
       "npm",
       none},
      {"npm lock", {{"package.json", "{}"}, {"package-lock.json", ""}}, kTypeNode, dirName, "npm", none},
      // Node: metadata
      {"typescript",
       {{"package.json", "{}"}, {"tsconfig.json", "{}"}},
       kTypeNode,
       dirName,
       "npm",
       {{"typescript", "true"}}},
      {"scripts",
       {{"package.json", R"({"name":"app","scripts":{"dev":"vite","build":"vite build","test":"vitest"}})"}},
       kTypeNode,
       "app",
       "npm",
       {{"scripts", "build,dev,test"}}},
      {"no scripts", {{"package.json", R"({"name":"app","scripts":{}})"}}, kTypeNode, "app", "npm", none},
      {"a script that is not a string",
       {{"package.json", R"({"name":"app","scripts":{"dev":"vite","n":1}})"}},
       kTypeNode,
       "app",
       "npm",
       none},
      {"scripts not an object",
       {{"package.json", R"({"name":"app","scripts":["dev"]})"}},
       kTypeNode,
       "app",
       "npm",
       none},
      {"node before python",
       {{"package.json", R"({"name":"web"})"}, {"requirements.txt", ""}},
       kTypeNode,
       "web",
       "npm",
       none},
      // Python: markers and names
      {"requirements.txt only", {{"requirements.txt", "flask\n"}}, kTypePython, dirName, "", none},
      {"setup.cfg only", {{"setup.cfg", "[metadata]\nname = cfgpkg\n"}}, kTypePython, dirName, "", none},
      {"setup.py single quotes", {{"setup.py", "setup(name='my-pkg')\n"}}, kTypePython, "my-pkg", "", none},
      {"setup.py spread over lines",
       {{"setup.py", "setup(\n    name = \"pkg_x\",\n    version=\"1\")\n"}},
       kTypePython,
       "pkg_x",
       "",
       none},
      {"setup.py name with a dot", {{"setup.py", "setup(name=\"a.b\")\n"}}, kTypePython, dirName, "", none},
      {"setup.py without name",
       {{"setup.py", "from setuptools import setup\nsetup()\n"}},
       kTypePython,
       dirName,
       "",
       none},
      {"setup.py before setup.cfg and requirements.txt",
       {{"setup.py", "setup(name='first')"}, {"setup.cfg", ""}, {"requirements.txt", ""}},
       kTypePython,
       "first",
       "",
       none},
      {"pyproject name",
       {{"pyproject.toml", "[project]\nname = \"svc\"\nversion = \"0.1\"\n"}},
       kTypePython,
       "svc",
       "",
       pyConfig},
      {"pyproject first name in any table",
       {{"pyproject.toml", "[tool.hatch]\nname=\"first\"\n[project]\nname = \"second\"\n"}},
       kTypePython,
       "first",
       "",
       pyConfig},
      {"pyproject single-quoted name",
       {{"pyproject.toml", "[project]\nname = 'svc'\n"}},
       kTypePython,
       dirName,
       "",
       pyConfig},
      {"pyproject before setup.py",
       {{"pyproject.toml", "[build-system]\n"}, {"setup.py", "setup(name='legacy')"}},
       kTypePython,
       dirName,
       "",
       pyConfig},
      {"pyproject is a directory", {{"pyproject.toml", "", Kind::kDir}}, kTypePython, dirName, "", pyConfig},
      // Python: metadata
      {"poetry",
       {{"pyproject.toml", "[tool.poetry]\nname = \"poet\"\n"}},
       kTypePython,
       "poet",
       "",
       {{"config", "pyproject.toml"}, {"manager", "poetry"}}},
      {"ruff table beats flake8",
       {{"pyproject.toml", "[project]\nname = \"svc\"\n[tool.ruff]\nline-length = 100\n"}, {".flake8", ""}},
       kTypePython,
       "svc",
       "",
       {{"config", "pyproject.toml"}, {"linter", "ruff"}}},
      {"ruff.toml",
       {{"pyproject.toml", "[project]\n"}, {"ruff.toml", ""}},
       kTypePython,
       dirName,
       "",
       {{"config", "pyproject.toml"}, {"linter", "ruff"}}},
      {"flake8 alone", {{"requirements.txt", ""}, {".flake8", ""}}, kTypePython, dirName, "", {{"linter", "flake8"}}},
      {"ruff.toml beats flake8",
       {{"requirements.txt", ""}, {"ruff.toml", ""}, {".flake8", ""}},
       kTypePython,
       dirName,
       "",
       {{"linter", "ruff"}}},
      // Unknown
      {"empty directory", {}, kTypeUnknown, dirName, "", none},
      {"no marker",
       {{"README.md", "# hi"}, {"Makefile", "all:\n"}, {"node_modules", "", Kind::kDir}},
       kTypeUnknown,
       dirName,
       "",
       none},
      {"marker only in a subdirectory", {{"sub/go.mod", "module a/b\n"}}, kTypeUnknown, dirName, "", none},
      {"dangling link as marker", {{"go.mod", "nowhere", Kind::kLink}}, kTypeUnknown, dirName, "", none},
  };
  // One scratch tree serves all cases and is removed once, after the loop.
  ScratchDir scratch;
  // With an empty path the fixtures would be created at the root of the file system, starting with
  // "/0/fixture-dir".
  ASSERT_FALSE(scratch.path().empty());
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The running number keeps the files of one case out of the next, while the last element stays
    // the same: ".../0/fixture-dir", then ".../1/fixture-dir".
    std::string dir = fmt::format("{}/{}/{}", scratch.path(), index++, kDir);
    makeEntries(dir, c.entries);
    auto project = Detect(dir);
    // Must be fatal, since the lines below dereference the result; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(project) << project.error().Message();
    // dir is already absolute and clean, so it has to come back letter for letter.
    EXPECT_EQ(project->Path, dir);
    EXPECT_EQ(project->Type, c.type);
    EXPECT_EQ(project->Name, c.name);
    EXPECT_EQ(project->PackageManager, c.packageManager);
    EXPECT_EQ(normalized(project->Metadata), c.metadata);
    // Stays empty for the unknown type, which must have no commands.
    std::vector<CommandDef> want;
    if (c.type == kTypeGo) want = DefaultGoCommands();
    // Built from the expected package manager, not the detected one, so a wrong detection shows up
    // in the table as well.
    if (c.type == kTypeNode) want = DefaultNodeCommands(c.packageManager);
    if (c.type == kTypePython) want = DefaultPythonCommands();
    EXPECT_EQ(lines(project->Commands), lines(want));
  }
}

// The path is made absolute against the working directory and cleaned
// lexically; the name is its last element.
TEST(Detect, PathIsAbsoluteAndClean) {
  ScratchDir scratch;
  std::string app = scratch.path() + "/app";
  // The go.mod has no module line, so the name can only come from the path, which is what this
  // test looks at.
  makeEntries(app, {{"go.mod", "go 1.22\n"}});
  // The relative cases expect the system to report this directory exactly as scratch.path() spells
  // it, which requires that /tmp is not itself a symbolic link.
  WorkingDir cwd(scratch.path());
  struct Case {
    std::string path, wantPath, wantName;
  };
  // "missing/../app" succeeds although missing does not exist, because ".." is resolved in the
  // text before stat runs. In "/../.." plus the scratch path, both ".." find nothing to remove and
  // stay at the root. "app/..", "" and "." all end at the scratch directory, whose generated name
  // is taken from the path.
  const Case cases[] = {
      {"app", app, "app"},
      {"app/", app, "app"},
      {"./app/../app/.", app, "app"},
      {"missing/../app", app, "app"},
      {"app//", app, "app"},
      {scratch.path() + "//app/./", app, "app"},
      {"/../.." + scratch.path() + "/app", app, "app"},
      {"app/..", scratch.path(), fs::path(scratch.path()).filename().string()},
      {"", scratch.path(), fs::path(scratch.path()).filename().string()},
      {".", scratch.path(), fs::path(scratch.path()).filename().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto project = Detect(c.path);
    ASSERT_TRUE(project) << project.error().Message();
    EXPECT_EQ(project->Path, c.wantPath);
    EXPECT_EQ(project->Name, c.wantName);
  }
}

// Detect fails only when the path cannot be queried or is no directory, and
// names the absolute path in the status error.
TEST(Detect, Errors) {
  ScratchDir scratch;
  // file.txt serves both as a path that is no directory and as a false parent in "file.txt/x".
  makeEntries(scratch.path(), {{"file.txt", "x"}});
  WorkingDir cwd(scratch.path());
  const std::string& s = scratch.path();
  // notDirectory separates ErrNotDirectory from a failed stat, which the message alone might not
  // make plain.
  struct Case {
    std::string path, want;
    bool notDirectory;
  };
  // "file.txt/x" fails inside stat with the system's "not a directory" and is still not
  // ErrNotDirectory. "file.txt/" loses its slash in cleaning, so stat succeeds and the directory
  // check refuses it. "missing/./x/" shows that the message carries the cleaned absolute path, not
  // the text passed in.
  const Case cases[] = {
      {s + "/missing", "stat " + s + "/missing: no such file or directory", false},
      {"missing/./x/", "stat " + s + "/missing/x: no such file or directory", false},
      {"file.txt/x", "stat " + s + "/file.txt/x: not a directory", false},
      {s + "/file.txt", "invalid argument", true},
      {"file.txt/", "invalid argument", true},
      {"/dev/null", "invalid argument", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto project = Detect(c.path);
    // Must be fatal, because error() is read next.
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().Message(), c.want);
    EXPECT_EQ(Is(project.error(), ErrNotDirectory), c.notDirectory);
  }
}

// The Go and Python tables, entry by entry.
TEST(DefaultCommands, GoAndPythonTables) {
  // The expected lines are written out by hand instead of being derived, so a change to a name,
  // argument, timeout or order in the table has to be repeated here.
  EXPECT_EQ(lines(DefaultGoCommands()),
            (std::vector<std::string>{
                "test | Run Go tests | go test -v ./... | 300 | no",
                "test-race | Run Go tests with race detector | go test -v -race ./... | 600 | no",
                "build | Build the Go project | go build -v ./... | 300 | no",
                "lint | Run golangci-lint | golangci-lint run ./... | 120 | no",
                "vet | Run go vet | go vet ./... | 120 | no",
                "fmt-check | Check formatting with gofmt | gofmt -l . | 60 | no",
                "mod-tidy | Run go mod tidy | go mod tidy | 60 | no",
                "run | Run the main package | go run . | 0 | yes",
            }));
  // The arguments appear as the program receives them: ".[dev]" has no quotes, since the table
  // holds separate words and not a shell command.
  EXPECT_EQ(lines(DefaultPythonCommands()),
            (std::vector<std::string>{
                "test | Run pytest | pytest -v | 300 | no",
                "test-cov | Run pytest with coverage | pytest -v --cov=. --cov-report=term-missing | 300 | no",
                "lint | Run ruff linter | ruff check . | 120 | no",
                "lint-fix | Run ruff with auto-fix | ruff check --fix . | 120 | no",
                "format | Run ruff formatter | ruff format . | 60 | no",
                "format-check | Check formatting with ruff | ruff format --check . | 60 | no",
                "typecheck | Run mypy type checker | mypy . | 120 | no",
                "install | Install dependencies with pip | pip install -r requirements.txt | 300 | no",
                "install-dev | Install dev dependencies | pip install -e .[dev] | 300 | no",
            }));
}

// The Node table runs the package manager; only npm and bun put "run" before
// the script, and install is never prefixed.
TEST(DefaultCommands, NodeTable) {
  // npm puts "run" before each script, including test and start; install is the one line without
  // it.
  EXPECT_EQ(lines(DefaultNodeCommands("npm")),
            (std::vector<std::string>{
                "test | Run tests | npm run test | 300 | no",
                "lint | Run linter | npm run lint | 120 | no",
                "build | Build the project | npm run build | 300 | no",
                "dev | Start development server | npm run dev | 0 | yes",
                "start | Start production server | npm run start | 0 | yes",
                "install | Install dependencies | npm install | 300 | no",
                "typecheck | Run TypeScript type checking | npm run typecheck | 120 | no",
            }));
  // The same table for a manager without the prefix: only the command column differs from npm's.
  EXPECT_EQ(lines(DefaultNodeCommands("pnpm")),
            (std::vector<std::string>{
                "test | Run tests | pnpm test | 300 | no",
                "lint | Run linter | pnpm lint | 120 | no",
                "build | Build the project | pnpm build | 300 | no",
                "dev | Start development server | pnpm dev | 0 | yes",
                "start | Start production server | pnpm start | 0 | yes",
                "install | Install dependencies | pnpm install | 300 | no",
                "typecheck | Run TypeScript type checking | pnpm typecheck | 120 | no",
            }));
  struct Case {
    std::string packageManager, wantDev, wantInstall;
  };
  // The empty name stands for npm. "deno" is in no list and is used as given, without "run". "NPM"
  // is not equal to "npm", so it gets no prefix either.
  const Case cases[] = {
      {"", "npm run dev", "npm install"},    {"npm", "npm run dev", "npm install"},
      {"bun", "bun run dev", "bun install"}, {"yarn", "yarn dev", "yarn install"},
      {"pnpm", "pnpm dev", "pnpm install"},  {"deno", "deno dev", "deno install"},
      {"NPM", "NPM dev", "NPM install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packageManager);
    auto defs = DefaultNodeCommands(c.packageManager);
    // Fatal, because the next lines index entries 3 and 5.
    ASSERT_EQ(defs.size(), 7u);
    // Entry 3 is dev, a script that may get the prefix; entry 5 is install, which never does.
    // Together they cover both ways the arguments are built.
    EXPECT_EQ(line(defs[3]), "dev | Start development server | " + c.wantDev + " | 0 | yes");
    EXPECT_EQ(line(defs[5]), "install | Install dependencies | " + c.wantInstall + " | 300 | no");
  }
}

// Each call returns a table of its own: a caller appending arguments does
// not change the next caller's table.
TEST(DefaultCommands, FreshTables) {
  // The changed tables stay alive while new ones are requested below. If the functions handed out
  // shared storage, "-count=1", "--watch" or "-x" would turn up in the new lines.
  auto go = DefaultGoCommands();
  go[0].Args.push_back("-count=1");
  auto node = DefaultNodeCommands("npm");
  node[0].Args.push_back("--watch");
  auto python = DefaultPythonCommands();
  python[0].Args.push_back("-x");
  EXPECT_EQ(line(DefaultGoCommands()[0]), "test | Run Go tests | go test -v ./... | 300 | no");
  EXPECT_EQ(line(DefaultNodeCommands("npm")[0]), "test | Run tests | npm run test | 300 | no");
  EXPECT_EQ(line(DefaultPythonCommands()[0]), "test | Run pytest | pytest -v | 300 | no");
}

// Lookup is by exact, case-sensitive name and takes the first match; names
// come in table order.
TEST(Commands, LookupAndNames) {
  ScratchDir scratch;
  // yarn.lock makes the table differ from the npm default, so the lookup below also shows that the
  // detected manager reached the commands.
  makeEntries(scratch.path() + "/web", {{"package.json", "{}"}, {"yarn.lock", ""}});
  makeEntries(scratch.path() + "/empty", {});

  auto web = Detect(scratch.path() + "/web");
  ASSERT_TRUE(web);
  EXPECT_EQ(GetCommandNames(*web),
            (std::vector<std::string>{"test", "lint", "build", "dev", "start", "install", "typecheck"}));
  // Points into web's own Commands. web has to be a named object: the overload for temporaries is
  // deleted, since the pointer would dangle.
  const CommandDef* dev = GetCommandByName(*web, "dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(line(*dev), "dev | Start development server | yarn dev | 0 | yes");
  // A different case, a trailing space, an empty name, and a name that only the Go table has; none
  // may match a Node command.
  for (std::string_view missing : {"Dev", "dev ", "", "run"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(GetCommandByName(*web, missing), nullptr);
  }

  // With no commands, listing and lookup must give an empty list and null, not an error.
  auto empty = Detect(scratch.path() + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, kTypeUnknown);
  EXPECT_TRUE(empty->Commands.empty());
  EXPECT_TRUE(GetCommandNames(*empty).empty());
  EXPECT_EQ(GetCommandByName(*empty, "test"), nullptr);

  // Built by hand, because no default table contains a name twice. Both entries are called "x",
  // and only the description tells which one was returned.
  Project twice{
      "/p", std::string(kTypeGo), "p", {{"x", "first", "a", {}, 0, false}, {"x", "second", "b", {}, 0, false}}, "", {}};
  // Fatal, so that the next line does not dereference null.
  ASSERT_NE(GetCommandByName(twice, "x"), nullptr);
  EXPECT_EQ(GetCommandByName(twice, "x")->Description, "first");
}

// JSON keys follow field order; args, timeout, persistent, package_manager
// and metadata are left out when empty, commands never.
TEST(Records, JSON) {
  struct Case {
    std::string got, want;
  };
  // Its empty Commands must still be written, as "commands":[], while the empty package manager
  // and metadata disappear.
  Project unknown{"/p", std::string(kTypeUnknown), "p", {}, "", {}};
  // Metadata is given with typescript first, but std::map orders its keys, so "scripts" comes
  // first in the expected text.
  Project node{"/w",  std::string(kTypeNode),
               "web", {{"dev", "Start", "npm", {"run", "dev"}, 0, true}},
               "npm", {{"typescript", "true"}, {"scripts", "dev"}}};
  // The first case shows that an empty description is still written. Entry 0 of the Go table has a
  // timeout and is not persistent, entry 7 is the reverse, so each leaves out the field the other
  // one has.
  const Case cases[] = {
      {EncodeJSON(CommandDef{"x", "", "c", {}, 0, false}), R"({"name":"x","description":"","command":"c"})"},
      {EncodeJSON(DefaultGoCommands()[0]),
       R"({"name":"test","description":"Run Go tests","command":"go","args":["test","-v","./..."],"timeout":300})"},
      {EncodeJSON(DefaultGoCommands()[7]),
       R"({"name":"run","description":"Run the main package","command":"go","args":["run","."],"persistent":true})"},
      {EncodeJSON(unknown), R"({"path":"/p","type":"unknown","name":"p","commands":[]})"},
      {EncodeJSON(node),
       R"({"path":"/w","type":"node","name":"web","commands":[{"name":"dev","description":"Start","command":"npm",)"
       R"("args":["run","dev"],"persistent":true}],"package_manager":"npm",)"
       R"("metadata":{"scripts":"dev","typescript":"true"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// A package.json nested far deeper than any real one is read like one that
// does not parse.
TEST(Detect, DeeplyNestedPackageJSON) {
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/app";
  // The brackets balance, so the text is valid JSON and only its depth of 300000 is unusual. The
  // name comes before the deep value, so a reader that kept what it had parsed so far would report
  // "shop".
  makeEntries(dir, {{"package.json", R"({"name":"shop","x":)" + std::string(300000, '[') + std::string(300000, ']') + "}"}});
  auto project = Detect(dir);
  ASSERT_TRUE(project) << project.error().Message();
  EXPECT_EQ(project->Type, kTypeNode);
  // The directory's name, which proves that nothing from the file was used; the type is still Node
  // because package.json exists.
  EXPECT_EQ(project->Name, "app");
}

}  // namespace
}  // namespace zelk::project
