#include "cmd/zelk/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::cli {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Words = std::set<std::string>;

// A command tree shaped like zelk's own.
struct Tree {
  CLI::App app{"Development agent for AI-assisted coding", "zelk"};
  std::string socket;
  bool legacy = false;

  Tree() {
    app.set_version_flag("-v,--version", "zelk v0.5.1");
    app.fallthrough();
    app.add_option("--socket", socket, "Socket path for daemon communication");
    app.add_subcommand("serve", "Run as MCP server")->add_flag("--legacy", legacy, "Run in legacy mode (no daemon)");
    app.add_subcommand("run", "Run an AI coding tool with overlay features")->prefix_command();
    CLI::App* daemon = app.add_subcommand("daemon", "Manage the background daemon");
    daemon->add_subcommand("start", "Start the daemon");
    daemon->add_subcommand("stop", "Stop the daemon");
    daemon->add_subcommand("restart", "Restart the daemon");
    daemon->add_subcommand("status", "Check daemon status");
    daemon->add_subcommand("info", "Show daemon information");
    app.add_subcommand("up", "Start the daemon in the background");
    app.add_subcommand("help", "Help about any command");
    AddCompletionCommand(app);
  }
};

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error
};

Output runCommand(const std::string& command) {
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool haveShell(const std::string& shell) { return runCommand("command -v " + shell + " >/dev/null").status == 0; }

std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first field of each line, as a set.
Words lines(const std::string& text) {
  Words out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line.substr(0, line.find('\t')));
  return out;
}

// Owns a temporary directory holding the generated script and a file for
// value completion to find.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-completion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "sock-here") << "";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeScript(std::string_view shell) {
    Result<std::string> script = CompletionScript(tree_.app, shell);
    EXPECT_TRUE(script.has_value()) << (script ? "" : script.error().Message());
    std::string path = (dir_ / ("script." + std::string(shell))).string();
    std::ofstream(path) << script.value_or("");
    return path;
  }

  // What bash's completion function offers for the words, the last one
  // being the word under the cursor.
  Words bashComplete(const std::string& script, const std::vector<std::string>& words) {
    std::string driver = "source " + shQuote(script) + "\nCOMP_WORDS=(";
    for (const std::string& w : words) driver += shQuote(w) + " ";
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    driver += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + shQuote(line) +
              "\nCOMP_POINT=${#COMP_LINE}\n" + "_zelk\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string path = (dir_ / "driver.bash").string();
    std::ofstream(path) << driver;
    Output out = runCommand("cd " + shQuote(dir_.string()) + " && bash --norc --noprofile " + shQuote(path));
    EXPECT_EQ(out.status, 0) << out.text;
    Words got = lines(out.text);
    got.erase("");
    return got;
  }

  Tree tree_;
  std::filesystem::path dir_;
};

// bash: subcommands at every level, own and inherited options, option
// values, `help` and `completion` arguments, and the wrapped command of `run`.
TEST_F(CompletionTest, BashCompletesTheTree) {
  std::string script = writeScript("bash");
  std::string sock = (dir_ / "so").string();
  std::string sockFile = (dir_ / "sock-here").string();
  struct Case {
    std::vector<std::string> words;
    Words want;
  };
  const Case cases[] = {
      {{"zelk", "da"}, {"daemon"}},
      {{"zelk", ""}, {"serve", "run", "daemon", "up", "help", "completion"}},
      {{"zelk", "daemon", "s"}, {"start", "stop", "status"}},
      {{"zelk", "daemon", "start", "s"}, {}},
      {{"zelk", "serve", "--"}, {"--legacy", "--help", "--socket", "--version"}},
      {{"zelk", "-"}, {"-h", "--help", "--socket", "-v", "--version"}},
      {{"zelk", "daemon", "status", ""}, {"-h", "--help", "--socket", "-v", "--version"}},
      {{"zelk", "--socket", "/tmp/x.sock", "da"}, {"daemon"}},
      {{"zelk", "--socket", "=", "/tmp/x.sock", "daemon", "i"}, {"info"}},
      {{"zelk", "--socket", sock}, {sockFile}},
      {{"zelk", "--socket", "=", sock}, {sockFile}},
      {{"zelk", "daemon", "status", "--socket", sock}, {sockFile}},
      {{"zelk", "--", "da"}, {}},
      {{"zelk", "help", "d"}, {"daemon"}},
      {{"zelk", "completion", ""}, {"bash", "zsh", "fish"}},
      {{"zelk", "run", "-"}, {"-h", "--help", "--socket", "-v", "--version"}},
      {{"zelk", "run", "bash", "--so"}, {}},
      {{"zelk", "run", "bash", "--socket", "s"}, {"script.bash", "sock-here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(bashComplete(script, c.words), c.want);
  }
  // The first word after `run` is a command name.
  EXPECT_THAT(bashComplete(script, {"zelk", "run", "bas"}), Contains("bash"));

  Output registered =
      runCommand("bash --norc --noprofile -c " + shQuote("source " + shQuote(script) + "; complete -p zelk"));
  EXPECT_EQ(registered.text, "complete -F _zelk zelk\n");
}

// fish: the same tree through fish's own completion engine.
TEST_F(CompletionTest, FishCompletesTheTree) {
  std::string text = CompletionScript(tree_.app, "fish").value();
  EXPECT_THAT(text, HasSubstr("-n '__zelk_arg \\'zelk daemon\\'' -a 'status' -d 'Check daemon status'\n"));
  EXPECT_THAT(text, HasSubstr("-n '__zelk_on \\'zelk serve\\'' -l 'legacy' -d 'Run in legacy mode (no daemon)'\n"));
  if (!haveShell("fish")) GTEST_SKIP() << "fish is not installed";
  std::string script = writeScript("fish");
  std::string sock = (dir_ / "so").string();
  auto complete = [&](const std::string& line) {
    std::string command = "source " + shQuote(script) + "; complete -C" + shQuote(line);
    Output out = runCommand("cd " + shQuote(dir_.string()) + " && fish --no-config -c " + shQuote(command));
    EXPECT_EQ(out.status, 0) << out.text;
    Words got = lines(out.text);
    got.erase("");
    return got;
  };
  struct Case {
    std::string line;
    Words want;
  };
  const Case cases[] = {
      {"zelk da", {"daemon"}},
      {"zelk ", {"serve", "run", "daemon", "up", "help", "completion"}},
      {"zelk daemon s", {"start", "stop", "status"}},
      {"zelk daemon start s", {}},
      {"zelk serve --", {"--legacy", "--help", "--socket", "--version"}},
      {"zelk --socket /tmp/x.sock da", {"daemon"}},
      {"zelk --socket=/tmp/x.sock daemon i", {"info"}},
      {"zelk daemon status --socket " + sock, {sock + "ck-here"}},
      {"zelk -- da", {}},
      {"zelk help d", {"daemon"}},
      {"zelk completion ", {"bash", "zsh", "fish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(complete(c.line), c.want);
  }
  EXPECT_THAT(complete("zelk run bas"), Contains("bash"));
  EXPECT_THAT(complete("zelk run bash --so"), Not(Contains("--socket")));
  EXPECT_THAT(complete("zelk run -"), IsSupersetOf({"--socket", "--help"}));
}

// Drives an interactive zsh in a pseudo-terminal: loads the completion
// system and the script, replaces compadd with a version that prints the
// matches instead of adding them, and presses Tab after each line in turn.
// Each line is typed only once the prompt is back: the line editor discards
// what was typed while it was not reading.
constexpr std::string_view kZshDriver = R"(zmodload zsh/zpty
script=$1; shift
zpty z 'zsh -f -i'
zpty -w z "PS1='<REA''DY>' RPS1=''; autoload -Uz compinit && compinit -u -D; source ${(q)script}"
zpty -r -m z out '*<READY>*' || exit 2
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a __hits; builtin compadd -A __hits "$@"; local h; for h in $__hits; do print -r -- "<M>$h</M>"; done; }'
zpty -r -m z out '*<READY>*' || exit 2
integer n=0
for line in "$@"; do
  (( n++ ))
  zpty -w -n z "$line"$'\t\C-u'"print E''ND$n"$'\n'
  zpty -r -m z out "*END$n*<READY>*" || exit 3
  print -r -- "==CASE== $out"
done
zpty -d z
)";

// zsh: the script passes the syntax check and, loaded into zsh's real
// completion system, offers the expected words.
TEST_F(CompletionTest, ZshCompletesTheTree) {
  std::string text = CompletionScript(tree_.app, "zsh").value();
  EXPECT_THAT(text, HasSubstr("'status:Check daemon status'"));
  EXPECT_THAT(text, HasSubstr("'--legacy:Run in legacy mode (no daemon)'"));
  if (!haveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string script = writeScript("zsh");
  Output syntax = runCommand("zsh -n " + shQuote(script));
  EXPECT_EQ(syntax.status, 0) << syntax.text;

  std::string sock = (dir_ / "so").string();
  struct Case {
    std::string line;
    Words want;
  };
  const std::vector<Case> cases = {
      {"zelk da", {"daemon"}},
      {"zelk daemon s", {"start", "stop", "status"}},
      {"zelk daemon start s", {}},
      {"zelk serve --", {"--legacy", "--help", "--socket", "--version"}},
      {"zelk --socket /tmp/x.sock da", {"daemon"}},
      {"zelk daemon status --socket " + sock, {"sock-here"}},
      {"zelk --socket=" + sock, {"sock-here"}},
      {"zelk -- da", {}},
      {"zelk help d", {"daemon"}},
      {"zelk completion ", {"bash", "zsh", "fish"}},
      {"zelk run bas", {}},        // command names: checked below
      {"zelk run bash --so", {}},  // bash's own options: checked below
  };
  std::string driver = (dir_ / "driver.zsh").string();
  std::ofstream(driver) << kZshDriver;
  std::string command =
      "cd " + shQuote(dir_.string()) + " && timeout 60 zsh -f " + shQuote(driver) + " " + shQuote(script);
  for (const Case& c : cases) command += " " + shQuote(c.line);
  Output out = runCommand(command);
  ASSERT_EQ(out.status, 0) << out.text;

  std::vector<Words> got;
  const std::string marker = "==CASE== ";
  for (std::size_t at = out.text.find(marker); at != std::string::npos;) {
    std::size_t next = out.text.find(marker, at + marker.size());
    std::string section = out.text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    Words words;
    for (std::size_t m = section.find("<M>"); m != std::string::npos; m = section.find("<M>", m + 3)) {
      std::size_t end = section.find("</M>", m);
      if (end != std::string::npos) words.insert(section.substr(m + 3, end - m - 3));
    }
    got.push_back(words);
    at = next;
  }
  ASSERT_EQ(got.size(), cases.size()) << out.text;
  for (std::size_t i = 0; i + 2 < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i], cases[i].want);
  }
  EXPECT_THAT(got[cases.size() - 2], Contains("bash"));
  EXPECT_THAT(got[cases.size() - 1], Not(Contains("--socket")));
}

// Commands added after the completion command are in its output, and an
// unknown shell is a command-line error with exit status 1.
TEST_F(CompletionTest, CommandPrintsTheCurrentTree) {
  bool late = false;
  tree_.app.add_subcommand("later", "Added after completion")->add_flag("--late-flag", late, "A late flag");

  testing::internal::CaptureStdout();
  tree_.app.parse("completion fish", false);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("-a 'later' -d 'Added after completion'"));
  EXPECT_THAT(printed, HasSubstr("-l 'late-flag' -d 'A late flag'"));
  EXPECT_EQ(printed, CompletionScript(tree_.app, "fish").value());

  Tree other;
  std::ostringstream out, err;
  int status = -1;
  try {
    other.app.parse("completion tcsh", false);
  } catch (const CLI::ParseError& e) {
    status = other.app.exit(e, out, err);
  }
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err.str(), HasSubstr("unsupported shell: tcsh"));
  EXPECT_EQ(out.str(), "");

  Result<std::string> bad = CompletionScript(tree_.app, "powershell");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported shell: powershell");
}

}  // namespace
}  // namespace zelk::cli
