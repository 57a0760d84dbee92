// Helpers for the process manager's tests: this test binary doubles as the
// child programs the tests need (a listener that reports a busy port like a
// dev server, a client that holds a connection), and /proc tells what is
// left running or unreaped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::process::testing {

// The absolute path of this test binary; run it with "--helper MODE ARGS".
const std::string& SelfExe();
// The helper modes: "serve PORT" (listen on 127.0.0.1:PORT, 0 for any, and
// print "listening on N"; on a busy port print a Node-style EADDRINUSE error
// and exit 1), "connect PORT" (connect and print "connected"), each then
// waiting until killed.
int RunHelper(int argc, char** argv);

// Polls every 5 ms until cond holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes of the group that are still alive (zombies, which only wait for
// their parent, are not counted).
std::vector<int> LiveGroupMembers(int pgid);
// Children of this process that have exited and were never reaped.
std::vector<int> ZombieChildren();
bool IsAlive(int pid);
// Descriptors open in this process.
int OpenFdCount();

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelk::process::testing
