#include "cmd/zelk/dotenv.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/testing/testing.h"

namespace zelk::cli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each form of line the parser understands, and the lines it must skip.
TEST(ParseDotenv, Forms) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"plain lines in order", "B=2\nA=1\n", {{"B", "2"}, {"A", "1"}}},
      {"comments and blank lines", "\n# top\n   # indented\nA=1\n\n\t\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB = x", {{"A", "1"}, {"B", "x"}}},
      {"a key named export", "export=1", {{"export", "1"}}},
      {"blanks around key and value", "  A  =  spaced value \t\n", {{"A", "spaced value"}}},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"inline comment after white space", "A=b # note\nB=b\t#note", {{"A", "b"}, {"B", "b"}}},
      {"hash without white space is data", "A=b#c\nB=#fff\nC=x# y", {{"A", "b#c"}, {"B", "#fff"}, {"C", "x# y"}}},
      {"comment right after the equals sign", "A= # nothing", {{"A", ""}}},
      {"equals signs inside the value", "URL=http://h/?a=1&b=2", {{"URL", "http://h/?a=1&b=2"}}},
      {"single quotes are literal", R"(A='x\ny # "z"' # note)", {{"A", R"(x\ny # "z")"}}},
      {"double quote escapes", R"(A="l1\nl2\tT\r\"q\" \\ \d")", {{"A", "l1\nl2\tT\r\"q\" \\ \\d"}}},
      {"double quotes keep inner blanks and hashes", "A=\"  x # y  \"", {{"A", "  x # y  "}}},
      {"double quotes span lines", "A=\"one\n# two\nthree\" # c\nB=2", {{"A", "one\n# two\nthree"}, {"B", "2"}}},
      {"single quotes span lines", "A='one\ntwo'\nB=2", {{"A", "one\ntwo"}, {"B", "2"}}},
      {"comment directly after a closing quote", "A=\"x\"#c", {{"A", "x"}}},
      {"dotted and underscored keys", "_a.b_1=v", {{"_a.b_1", "v"}}},
      {"duplicate keys kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"invalid lines skipped", "no equals\n1A=x\nA B=x\n=x\n-A=x\nexport\nGOOD=1", {{"GOOD", "1"}}},
      {"unterminated quote skips only its line", "A=\"open\nB=2\nC='x\nD=4", {{"B", "2"}, {"D", "4"}}},
      {"text after a closing quote", "A='x' y\nB=\"p\nq\" r\nC=3", {{"C", "3"}}},
      {"CRLF line endings", "A=1\r\nB=\"x\r\ny\"\r\nC='z' \r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
      {"byte order mark", std::string("\xEF\xBB\xBF") + "A=1", {{"A", "1"}}},
      {"no final newline, trailing backslash", "A=\"x\\\\\"\nB=c:\\dir\\", {{"A", "x\\"}, {"B", "c:\\dir\\"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDotenv(c.text), c.want);
  }
}

class LoadDotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-dotenv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    prefix_ = "KV_DOTENV_TEST_" + std::to_string(::getpid()) + "_";
  }
  void TearDown() override {
    for (const char* suffix : {"PRESET", "EMPTY", "NEW", "TWICE", "QUOTED"}) ::unsetenv((prefix_ + suffix).c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const char* get(const char* suffix) { return std::getenv((prefix_ + suffix).c_str()); }

  std::filesystem::path dir_;
  std::string prefix_;
};

// The process environment wins over the file, even when a variable is set to
// the empty string; the file fills in the rest, its later lines winning.
TEST_F(LoadDotenvTest, FillsOnlyUnsetVariables) {
  ::setenv((prefix_ + "PRESET").c_str(), "from-env", 1);
  ::setenv((prefix_ + "EMPTY").c_str(), "", 1);
  std::string path =
      write(prefix_ + "PRESET=from-file\n" + prefix_ + "EMPTY=from-file\n" + prefix_ + "NEW=new\n" + prefix_ +
            "TWICE=first\n" + prefix_ + "TWICE=second\n" + "export " + prefix_ + "QUOTED=\"a b\"\n");
  LoadDotenv(path);
  ASSERT_NE(get("PRESET"), nullptr);
  EXPECT_STREQ(get("PRESET"), "from-env");
  ASSERT_NE(get("EMPTY"), nullptr);
  EXPECT_STREQ(get("EMPTY"), "");
  ASSERT_NE(get("NEW"), nullptr);
  EXPECT_STREQ(get("NEW"), "new");
  ASSERT_NE(get("TWICE"), nullptr);
  EXPECT_STREQ(get("TWICE"), "second");
  ASSERT_NE(get("QUOTED"), nullptr);
  EXPECT_STREQ(get("QUOTED"), "a b");

  // A second load (a file read again) still leaves what is now set alone.
  write(prefix_ + "NEW=changed\n");
  LoadDotenv(path);
  EXPECT_STREQ(get("NEW"), "new");
}

// A project's .env cannot switch off the safety settings or change which
// programs run: those keys are skipped, and their names (not values) logged.
TEST_F(LoadDotenvTest, RefusesEnvironmentOnlyKeys) {
  const std::vector<std::string> refused = {"ZELK_PROXY_LISTEN_ALL", "ZELK_PROXY_ALLOWED_HOSTS",
                                            "ZELK_HTML2CANVAS_HOST", "LD_PRELOAD", "LD_LIBRARY_PATH",
                                            "BASH_ENV", "ZDOTDIR", "XDG_CONFIG_HOME"};
  for (const auto& key : refused) ::unsetenv(key.c_str());
  std::string text = prefix_ + "NEW=kept\n";
  for (const auto& key : refused) text += key + "=secret-value-" + key + "\n";
  text += "PATH=/planted/bin\n";
  std::string path = write(text);

  std::string logPath = (dir_ / "log").string();
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  int previous = SetLogFd(logFd);
  LoadDotenv(path);
  SetLogFd(previous);
  ::close(logFd);

  EXPECT_STREQ(get("NEW"), "kept");
  for (const auto& key : refused) EXPECT_EQ(std::getenv(key.c_str()), nullptr) << key;
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_STRNE(std::getenv("PATH"), "/planted/bin");
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& key : refused) EXPECT_THAT(log, ::testing::HasSubstr(key));
  EXPECT_THAT(log, ::testing::HasSubstr("PATH"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("secret-value"))) << log;
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("/planted"))) << log;

  EXPECT_FALSE(IsEnvironmentOnlyKey("DEEPGRAM_API_KEY"));
  EXPECT_FALSE(IsEnvironmentOnlyKey("PATHS"));
}

// A missing file or a directory in its place is no error.
TEST_F(LoadDotenvTest, IgnoresMissingFiles) {
  LoadDotenv((dir_ / "missing.env").string());
  LoadDotenv(dir_.string());
  EXPECT_EQ(get("NEW"), nullptr);
}

// An unreadable file changes nothing. Root reads any file: as root, the
// load runs in a child switched to another user.
TEST_F(LoadDotenvTest, IgnoresUnreadableFiles) {
  std::string path = write(prefix_ + "NEW=x\n");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto load = [&] {
    LoadDotenv(path);
    return get("NEW") == nullptr ? 0 : 1;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(load(), 0);
    return;
  }
  // The other user may reach the file: only its own mode keeps it out.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  EXPECT_EQ(zelk::testing::RunAsNobody(load), 0);
}

}  // namespace
}  // namespace zelk::cli
