/*
 * Starts a command, or hands back the live record with the same ID and project path, and recovers
 * when the command dies because its TCP port is taken. The child's output gives the port, lsof or
 * else ss gives the pids listening on it, and those are signalled before one second try. The
 * parsers are free functions that share no state; the steps that wait are ManagerImpl coroutines,
 * which release mu before they suspend. The ProcessManager members at the end wrap those
 * coroutines in a blocking or a callback form.
 */
#include "internal/process/ports.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/process/manager_impl.h"

namespace zelk::process {

namespace {

// A child still running after this long counts as started, so each successful first start takes at
// least this time to be reported.
constexpr auto kWatchAfterStart = std::chrono::milliseconds(1500);
constexpr auto kPauseBeforeRetry = std::chrono::milliseconds(200);
constexpr auto kTermToKill = std::chrono::milliseconds(500);
constexpr auto kToolKilledWait = std::chrono::seconds(1);
constexpr int64_t kToolOutputLimit = 1 << 20;

// A leading run of decimal digits; no sign, so a pid can never turn into a
// process-group or broadcast target.
std::optional<int64_t> leadingNumber(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
  // Overflow ends here: 99999999999999999999 does not fit int64_t and yields no number.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The views point into line's buffer, so that text must outlive them. Runs of blanks give no empty
// fields, which keeps column indexes steady in a padded table.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The patterns are ASCII; Latin-1 mode lets "." and "[^\d]" step over any
// byte, so invalid UTF-8 in a child's output (a snapshot may start inside a
// character) cannot hide a match.
const std::array<std::unique_ptr<RE2>, 4>& portConflictPatterns() {
  // Built once, on first use, and never freed, so no destructor can take the patterns away from
  // code still running at exit.
  static const auto* patterns = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    auto* p = new std::array<std::unique_ptr<RE2>, 4>{
        std::make_unique<RE2>(R"(EADDRINUSE.*:(\d+))", opts),
        std::make_unique<RE2>(R"(listen tcp[^\d]*:(\d+).*address already in use)", opts),
        std::make_unique<RE2>(R"([Aa]ddress already in use.*[':]+(\d+))", opts),
        std::make_unique<RE2>(R"([Aa]ddress already in use[^\d]*(\d+))", opts),
    };
    return p;
  }();
  return *patterns;
}

enum class Owner { kMissing, kUs, kOther };

// Only processes of our own user are ever signalled, even when we run as
// root and the kernel would let us signal anyone.
Owner ownerOf(int pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return Owner::kMissing;
  return st.st_uid == ::geteuid() ? Owner::kUs : Owner::kOther;
}

// The process group of pid from /proc/PID/stat ("pid (comm) state ppid pgrp ...").
int processGroupOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may itself hold blanks and parentheses, so the last ')' ends it. "42 (a) b) S
  // 1 40" leaves S, 1, 40, and the group is f[2], 40.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  auto f = fields(std::string_view(line).substr(close + 1));
  if (f.size() < 3) return -1;
  auto pgrp = leadingNumber(f[2]);
  return pgrp ? static_cast<int>(*pgrp) : -1;
}

}  // namespace

int DetectPortConflict(std::string_view output) {
  re2::StringPiece text(output.data(), output.size());
  // Array order decides, not position in the text, and a port out of range moves on to the next
  // pattern. In "EADDRINUSE: address already in use :::3000" the greedy .* of the first pattern
  // runs up to the last colon before digits, giving 3000.
  for (const auto& re : portConflictPatterns()) {
    re2::StringPiece port;
    if (!RE2::PartialMatch(text, *re, &port)) continue;
    auto n = leadingNumber(std::string_view(port.data(), port.size()));
    if (n && *n >= 1 && *n <= 65535) {
      return static_cast<int>(*n);
    }
  }
  return 0;
}

std::vector<int> ParsePIDLines(std::string_view text) {
  std::vector<int> pids;
  if (text.empty()) return pids;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // Text after the digits is tolerated, a sign is not: "7x" gives 7, while "-5" and "0" give
    // nothing. The upper bound keeps the cast to int exact.
    if (auto n = leadingNumber(line); n && *n > 0 && *n <= INT32_MAX) pids.push_back(static_cast<int>(*n));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return pids;
}

std::vector<int> ParseSsPIDs(std::string_view table, int port) {
  std::vector<int> pids;
  std::string suffix = fmt::format(":{}", port);
  for (;;) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    auto f = fields(line);
    // Blank-separated columns are state, two queue sizes, then the local address at index 3; the
    // peer address must not be matched.
    if (f.size() >= 4 && f[3].ends_with(suffix)) {
      // A socket shared by several processes (a pre-forking server) lists
      // each of them: every one is a holder.
      std::string_view rest = line;
      for (size_t at; (at = rest.find("pid=")) != std::string_view::npos;) {
        rest.remove_prefix(at + 4);
        size_t end = rest.find_first_of(",)");
        // A pid with no ',' or ')' after it may be cut short, so it is dropped: a truncated number
        // could name another process.
        if (end == std::string_view::npos) break;
        if (auto n = leadingNumber(rest.substr(0, end)); n && *n > 0 && *n <= INT32_MAX) {
          pids.push_back(static_cast<int>(*n));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    table.remove_prefix(nl + 1);
  }
  return pids;
}

// -t prints bare pids, as ParsePIDLines expects, and -sTCP:LISTEN leaves out clients connected to
// the port, which would otherwise be signalled too.
std::vector<std::string> LsofArgs(int port) {
  // -n and -P: no host or service name look-ups, which can take seconds.
  return {"-nP", "-t", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"};
}

// Lists the listeners of all ports; ParseSsPIDs picks the port. The n keeps ports numeric, without
// which the suffix comparison would miss named services.
std::vector<std::string> SsArgs() { return {"-tlnp"}; }

// ---- Loop coroutines

Awaitable<std::optional<std::string>> ManagerImpl::runTool(Context ctx, std::string command,
                                                           std::vector<std::string> args) {
  auto proc = NewManagedProcess(
      ProcessConfig{.ID = command, .Command = command, .Args = std::move(args), .BufferSize = kToolOutputLimit});
  proc->SetState(ProcessState::kStarting);
  if (!spawnAndWatch(proc, false)) co_return std::nullopt;
  if (co_await waitFor(proc, ctx, std::nullopt) != WaitEnd::kDone) {
    proc->Cancel();
    // ctx has already ended here, so the wait for the cancelled tool needs a fresh context and its
    // own limit.
    co_await waitFor(proc, Context::Background(), Nanos(kToolKilledWait));
    co_return std::nullopt;
  }
  if (proc->ExitCode() != 0) co_return std::nullopt;
  co_return proc->Stdout().Data;
}

Awaitable<std::vector<int>> ManagerImpl::findProcessesByPortLsof(Context ctx, int port) {
  auto out = co_await runTool(ctx, "lsof", LsofArgs(port));
  // A tool that is absent, fails or is cut off looks the same as one that found nothing, which
  // lets callers fall back from lsof to ss.
  if (!out) co_return std::vector<int>{};
  co_return ParsePIDLines(TrimSpace(*out));
}

Awaitable<std::vector<int>> ManagerImpl::findProcessesByPortSs(Context ctx, int port) {
  auto out = co_await runTool(ctx, "ss", SsArgs());
  if (!out) co_return std::vector<int>{};
  co_return ParseSsPIDs(*out, port);
}

// Sends SIGTERM to all, waits once, then sends SIGKILL to those still there, so the delay does not
// grow with the number of pids. The result holds the pids that took SIGTERM or were already gone.
Awaitable<std::vector<int>> ManagerImpl::killProcesses(std::vector<int> pids) {
  std::vector<int> kept;
  for (int pid : pids) {
    // To kill(), pid 0 means the caller's whole process group, and pid 1 is init.
    if (pid <= 1) continue;
    if (ownerOf(pid) == Owner::kOther) continue;
    if (::kill(pid, SIGTERM) == 0 || errno == ESRCH) kept.push_back(pid);
  }
  co_await sleepFor(Nanos(kTermToKill));
  for (int pid : pids) {
    // Ownership is read again because the process may have gone during the wait.
    if (pid <= 1 || ownerOf(pid) != Owner::kUs) continue;
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  co_return kept;
}

Awaitable<Result<std::vector<int>>> ManagerImpl::killProcessByPort(Context ctx, int port) {
  if (port < 1 || port > 65535) co_return std::vector<int>{};
  auto holders = co_await findProcessesByPortLsof(ctx, port);
  if (holders.empty()) holders = co_await findProcessesByPortSs(ctx, port);
  // The manager's own process may be the listener and must not signal itself.
  std::erase(holders, static_cast<int>(::getpid()));
  if (holders.empty()) co_return std::vector<int>{};
  co_return co_await killProcesses(std::move(holders));
}

std::shared_ptr<ManagedProcess> ManagerImpl::managedHolder(int pid) const {
  // Read before mu is taken, so the lock is not held during file access.
  int pgid = processGroupOf(pid);
  std::lock_guard lock(mu);
  // This pass covers all records first, so an exact pid match wins over a group match.
  for (auto& [k, p] : processes) {
    if (p->PID() == pid && p->State() == ProcessState::kRunning) return p;
  }
  // A dev server usually listens from a descendant of the command we
  // started (npm -> node): it shares the record's process group.
  if (pgid <= 1) return nullptr;
  for (auto& [k, p] : processes) {
    if (p->State() == ProcessState::kRunning && p->pgid_.load() == pgid) return p;
  }
  return nullptr;
}

Awaitable<Result<StartOrReuseResult>> ManagerImpl::startOrReuse(Context ctx, ProcessConfig cfg) {
  cfg = withDefaults(std::move(cfg));
  StartOrReuseResult result;

  // The shared_ptr copy keeps the record alive once mu is released, since the code below may
  // suspend.
  std::shared_ptr<ManagedProcess> existing;
  {
    std::lock_guard lock(mu);
    if (auto it = processes.find(key(cfg.ID, cfg.ProjectPath)); it != processes.end()) existing = it->second;
  }
  if (existing) {
    switch (existing->State()) {
      case ProcessState::kStarting:
      // A live record is returned as it is, even when cfg now names another command.
      case ProcessState::kRunning:
        result.Process = existing;
        result.Reused = true;
        co_return result;
      case ProcessState::kStopping:
        if (co_await waitFor(existing, ctx, std::nullopt) != WaitEnd::kDone) {
          co_return Fail(ctx.Err().value_or(Error(ErrCanceled)));
        }
        removeExact(existing);
        result.Cleaned = true;
        break;
      case ProcessState::kStopped:
      case ProcessState::kFailed:
        removeExact(existing);
        result.Cleaned = true;
        break;
      default:
        removeExact(existing);
        break;
    }
  }

  // cfg is copied, not moved, because the retry below builds a second process from it.
  auto proc = NewManagedProcess(cfg);
  if (auto r = start(proc); !r) co_return Fail(r.error());

  switch (co_await waitFor(proc, ctx, Nanos(kWatchAfterStart))) {
    case WaitEnd::kContext:
      (void)co_await stopProcess(ctx, proc);
      co_return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    case WaitEnd::kTimeout:
      result.Process = proc;
      co_return result;
    case WaitEnd::kDone:
      break;
  }
  result.Process = proc;
  // An exit within the watch that is not a failure is a plain result, as with a command like
  // "true".
  if (proc->State() != ProcessState::kFailed) co_return result;

  int port = DetectPortConflict(proc->CombinedOutput().Data);
  if (port == 0) co_return result;

  auto holders = co_await findProcessesByPortLsof(ctx, port);
  if (holders.empty()) holders = co_await findProcessesByPortSs(ctx, port);
  if (holders.empty()) {
    result.PortError = fmt::format("port {} conflict detected but blocking process not found", port);
    co_return result;
  }
  // One managed holder is enough to call off the kill for the whole port.
  for (int pid : holders) {
    if (auto owner = managedHolder(pid)) {
      result.PortError = fmt::format("port {} is in use by managed process {} (PID {})", port, Quote(owner->ID), pid);
      co_return result;
    }
  }

  auto killed = co_await killProcessByPort(ctx, port);
  if (!killed || killed->empty()) {
    result.PortError = fmt::format("port {} conflict but could not kill blocking process", port);
    co_return result;
  }

  co_await sleepFor(Nanos(kPauseBeforeRetry));
  // The failed first try gives up its place before the retry, which has the same ID and path, is
  // started.
  removeExact(proc);
  auto retry = NewManagedProcess(cfg);
  result.PortsCleared = {port};
  // Unlike a failed first start, this is reported through PortError, and Process still points to
  // the failed first try.
  if (auto r = start(retry); !r) {
    result.PortError = fmt::format("retry after port cleanup failed: {}", r.error());
    co_return result;
  }
  // The retry is not watched: a second conflict would show only in the process's own state and
  // output.
  result.Process = retry;
  result.PortRetried = true;
  co_return result;
}

// ---- ProcessManager members

Result<StartOrReuseResult> ProcessManager::StartOrReuse(const Context& ctx, ProcessConfig cfg) {
  return impl_->runBlocking(impl_->startOrReuse(ctx, std::move(cfg)));
}

// The coroutine takes ctx and cfg by value, so its frame keeps its own copies and the caller's
// objects may go away first.
void ProcessManager::StartOrReuseAsync(const Context& ctx, ProcessConfig cfg, Callback<StartOrReuseResult> done) {
  impl_->runAsync(impl_->startOrReuse(ctx, std::move(cfg)), std::move(done));
}

Result<std::vector<int>> ProcessManager::KillProcessByPort(const Context& ctx, int port) {
  return impl_->runBlocking(impl_->killProcessByPort(ctx, port));
}

void ProcessManager::KillProcessByPortAsync(const Context& ctx, int port, Callback<std::vector<int>> done) {
  impl_->runAsync(impl_->killProcessByPort(ctx, port), std::move(done));
}

}  // namespace zelk::process
