/*
 * Sets up what network tests need on one machine: scratch space, throwaway certificates and a node
 * child process that acts as the remote side. The pieces build on each other through one
 * directory. MakeCertificates writes the key and certificate pairs there, and Start then picks a
 * pair by name, so it has to run second. Start waits for the child to print its port before
 * handing the object over, and Requests later reads the log file that the child was told to write.
 */
#include "internal/net/fake_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace zelk::net::testing {

namespace {

// The status in the message is the raw value from std::system, so on Linux a command that exits
// with 1 is reported as 256.
Result<> run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) return Fail("{} failed with status {}", command, rc);
  return {};
}

// When the link cannot be read the result is an empty string, and Start then looks for the script
// under /testdata.
std::string exeDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().string();
}

// Tries the entries of PATH in order and skips empty ones, so "/a::/b" looks in /a and /b. An
// unset PATH finds nothing.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zelk-net-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  path_ = made ? made : "/tmp";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // When mkdtemp failed, path_ is the shared /tmp itself, which must survive.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

Result<> MakeCertificates(const std::string& dir) {
  const std::string q = " >/dev/null 2>&1";
  const std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  std::string d = dir + "/";
  if (auto r = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zelk-test-ca -keyout " + d +
                   "ca-key.pem -out " + d + "ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q);
      !r)
    return r;
  if (auto r = run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "server-key.pem -out " +
                   d + "server.csr" + q);
      !r)
    return r;
  {
    // The inner scope closes the stream, so the extension file is flushed to disk before the next
    // openssl command reads it.
    std::ofstream ext(d + "server.ext");
    ext << san << "\nextendedKeyUsage=serverAuth\n";
  }
  if (auto r = run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca-key.pem -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + d + "server.pem" + q);
      !r)
    return r;
  // The rogue certificate carries the same names as the server's, so a client that refuses it does
  // so over the missing trust and not over a name mismatch.
  if (auto r = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext " + san +
                   " -keyout " + d + "rogue-key.pem -out " + d + "rogue.pem" + q);
      !r)
    return r;
  ::setenv("SSL_CERT_FILE", (d + "ca.pem").c_str(), 1);
  return {};
}

Result<std::unique_ptr<FakeServices>> FakeServices::Start(const std::string& dir, const std::string& certName,
                                                         const std::vector<std::string>& env,
                                                         const std::string& scriptName) {
  if (!onPath("node")) return Fail("node is not on PATH: the fake services need Node.js");
  std::string script = exeDir() + "/testdata/" + scriptName;
  if (::access(script.c_str(), R_OK) != 0) return Fail("missing {}", script);
  std::unique_ptr<FakeServices> fake(new FakeServices());
  fake->log_ = dir + "/requests-" + certName + "-" + scriptName + ".jsonl";

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor 1
  // does not inherit the flag, so node's standard output still reaches the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
  std::vector<std::string> args = {"node", script, "--cert", dir + "/" + certName + ".pem", "--key",
                                   dir + "/" + certName + "-key.pem", "--log", fake->log_};
  std::vector<char*> argv;
  // argv and envp point into the strings of args and envStore, so neither vector may change once
  // the pointers are taken.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail("starting node failed: {}", rc);
  }
  // Stored before the wait for the port, so that each failing return below destroys the object and
  // thereby kills the child.
  fake->pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The port line may arrive in pieces, so reads are joined until a newline. Each poll gets only
  // what is left of the 60 seconds. If node exits early, read returns 0 and the loop ends, which
  // works because the parent has closed its own write end.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!line.starts_with("PORT ")) return Fail("the fake services did not start: {}", line);
  // "PORT 4321" followed by a newline gives 4321: the prefix is 5 characters long and atoi stops
  // at the newline.
  fake->port_ = std::atoi(line.c_str() + 5);
  return fake;
}

FakeServices::~FakeServices() {
  // pid_ stays -1 when nothing was started, and kill with -1 would signal every process the user
  // may signal. The waitpid call reaps the child so that no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Reads the log from the start on each call. A file that does not exist yet gives an empty list.
std::vector<std::string> FakeServices::Requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace zelk::net::testing
