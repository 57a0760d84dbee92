// The daemon's process and project commands: RUN and RUN-JSON start a
// script of the detected project or a literal command, PROC reports on,
// reads, stops and lists the managed children and frees busy ports, DETECT
// describes a project directory. The handlers keep no state: everything
// lives in the daemon's process manager, and each command gets exactly one
// reply (PROC OUTPUT: one CHUNK and END).
//
// A literal command runs as the client gave it, each word one argument,
// with no shell in between; only the client can bring a shell in, by
// naming one as the command.
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/server.h"
#include "internal/project/project.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The deadline handed to the manager for PROC STOP with the word "force"; an ordinary stop runs
// under the request's own context instead.
constexpr auto kForceStopAfter = 100ms;

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// The command as replies show it. The separating space is written even
// when there are no arguments: clients may rely on the exact text.
std::string commandLine(const std::string& command, const std::vector<std::string>& args) {
  // Nothing is quoted here, so the text is for display and cannot be split back into arguments:
  // "sh", "-c", "echo out" shows as "sh -c echo out".
  return command + " " + joinWords(args, " ");
}

std::string stateText(const process::ManagedProcess& p) { return std::string(process::ToString(p.State())); }

// Text that is not a number, or a number outside the range of int, becomes 0, which filterOutput
// reads as "no limit". So "tail=x" returns the whole output rather than an error. The range is
// checked before the narrowing cast.
int parseCount(std::string_view s) {
  auto v = parseDecimal(s);
  if (!v || *v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(*v);
}

// Words are taken left to right and a later one overwrites an earlier one: "tail=1 tail=3" ends
// with Tail 3. Matching is case-sensitive, and a word that fits no form is skipped without an
// error.
protocol::OutputFilter parseOutputFilter(const std::vector<std::string>& words) {
  protocol::OutputFilter f;
  f.Stream = "combined";
  for (std::string_view w : words) {
    if (w.starts_with("stream=")) {
      // 7 is the length of "stream="; the other three prefixes have 5 characters. Each number must
      // change together with its prefix.
      f.Stream = std::string(w.substr(7));
    } else if (w.starts_with("tail=")) {
      f.Tail = parseCount(w.substr(5));
    } else if (w.starts_with("head=")) {
      f.Head = parseCount(w.substr(5));
    } else if (w.starts_with("grep=")) {
      f.Grep = std::string(w.substr(5));
    } else if (w == "grep_v") {
      // This only inverts a grep. Without a pattern filterOutput never looks at it, so "grep_v"
      // alone changes nothing.
      f.GrepV = true;
    }
  }
  return f;
}

// Lines split at every line feed: a final line feed leaves an empty last
// line, and empty text is one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The entries are views into the caller's text, which must outlive them. "a\nb\n" gives "a", "b"
  // and "".
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  lines.push_back(text);
  return lines;
}

// Applies grep first, then head, then tail, each to what the step before left. Over the lines a,
// b, err1, c, head=3 with tail=1 gives err1, the last of the first three. The only failure is a
// pattern that does not compile.
Result<std::string> filterOutput(std::string_view text, const protocol::OutputFilter& f) {
  auto lines = splitLines(text);
  if (!f.Grep.empty()) {
    RE2::Options opts;
    // The compile error travels back to the client in the reply, so RE2 need not log it as well.
    opts.set_log_errors(false);
    RE2 re(f.Grep, opts);
    if (!re.ok()) return Fail(Error(re.error()));
    std::vector<std::string_view> kept;
    for (auto line : lines) {
      // The match may lie anywhere in the line unless the pattern has anchors. Comparing with
      // GrepV flips the choice: when it is true, a line stays only if it does not match.
      if (RE2::PartialMatch(line, re) != f.GrepV) kept.push_back(line);
    }
    lines = std::move(kept);
  }
  // Testing for more than 0 first keeps a negative count from turning into a huge size_t in the
  // cast; zero and negative counts mean no limit.
  if (f.Head > 0 && static_cast<size_t>(f.Head) < lines.size()) lines.resize(static_cast<size_t>(f.Head));
  // The size test also keeps end() - Tail inside the vector. An empty last line counts as a line:
  // tail=2 over "c\nE\n" keeps "E" and "", which join to "E\n".
  if (f.Tail > 0 && static_cast<size_t>(f.Tail) < lines.size()) {
    lines.erase(lines.begin(), lines.end() - f.Tail);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line feeds go between lines only, so text that no filter touched comes out exactly as it
    // went in.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// What a started (or reused) process adds to a RUN reply.
void addStartKeys(protocol::RunReply& reply, const process::StartOrReuseResult& r) {
  reply.Reused = r.Reused;
  reply.CleanedPrevious = r.Cleaned;
  if (r.PortRetried) {
    reply.PortConflictResolved = true;
    // After a port retry the field is present even if no ports were cleared; its inner value is
    // then left at its default instead of being set to an empty list.
    reply.PortsCleared.emplace();
    if (!r.PortsCleared.empty()) *reply.PortsCleared = r.PortsCleared;
  }
  reply.PortError = r.PortError;
}

}  // namespace

// As Go's strconv.Atoi: an optional sign and nothing else around the digits.
std::optional<long long> parseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers missing digits and overflow of long long; the end check refuses trailing
  // characters, so "80x" is no number rather than 80.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both command forms are first brought into one RunConfig, which is checked in full before
// anything starts. It then yields a command with arguments, either literal or from the project's
// script table. Background mode replies right after the start; the foreground modes wait for the
// process to end and add its result.
Result<> Connection::handleRun(const Context& ctx, const protocol::Command& cmd) {
  using protocol::kCodeInternal, protocol::kCodeInvalidArgs;
  protocol::RunConfig cfg;
  if (cmd.Verb == protocol::kVerbRunJSON) {
    if (cmd.Data.empty()) return writeErr(kCodeInvalidArgs, "RUN-JSON requires JSON data");
    auto decoded = decodeData<protocol::RunConfig>(cmd.Data);
    if (!decoded) return writeErr(kCodeInvalidArgs, fmt::format("invalid JSON: {}", decoded.error().Message()));
    cfg = std::move(*decoded);
  } else {
    if (cmd.Args.size() < 4) {
      return writeErr(kCodeInvalidArgs, "RUN requires: <id> <path> <mode> <command> [args...]");
    }
    cfg.ID = cmd.Args[0];
    cfg.Path = cmd.Args[1];
    cfg.Mode = cmd.Args[2];
    cfg.Command = cmd.Args[3];
    cfg.Args.assign(cmd.Args.begin() + 4, cmd.Args.end());
    // The word form has no way to name a script, so it always takes the literal branch below.
    cfg.Raw = true;
  }

  if (cfg.Mode.empty()) cfg.Mode = "background";
  if (cfg.Mode != "background" && cfg.Mode != "foreground" && cfg.Mode != "foreground-raw") {
    return writeErr(kCodeInvalidArgs, fmt::format("invalid mode: {}", cfg.Mode));
  }

  std::string command;
  std::vector<std::string> args;
  if (cfg.Raw) {
    if (cfg.Command.empty()) return writeErr(kCodeInvalidArgs, "raw mode requires command");
    command = cfg.Command;
    args = cfg.Args;
  } else {
    if (cfg.ScriptName.empty()) return writeErr(kCodeInvalidArgs, "script_name required (or use raw=true)");
    auto proj = project::Detect(cfg.Path);
    if (!proj) return writeErr(kCodeInternal, fmt::format("project detection failed: {}", proj.error().Message()));
    const project::CommandDef* def = project::GetCommandByName(*proj, cfg.ScriptName);
    if (!def) {
      return writeErr(protocol::kCodeNotFound,
                      fmt::format("unknown script {}. Available: {}", Quote(cfg.ScriptName),
                                  joinWords(project::GetCommandNames(*proj), ", ")));
    }
    command = def->Command;
    args = def->Args;
    // The client's arguments follow the script's own: "npm run dev" with "--" and "extra" runs
    // "npm run dev -- extra".
    args.insert(args.end(), cfg.Args.begin(), cfg.Args.end());
  }

  std::string id = cfg.ID;
  // A script started without an id goes by its name, so a repeated request for it reaches the
  // manager under the same id.
  if (id.empty()) id = cfg.ScriptName;
  if (id.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The last five decimal digits of the clock, without padding: a count ending in 56789 gives
    // "proc-56789", one ending in 00042 gives "proc-42".
    id = fmt::format("proc-{}", ns.count() % 100000);
  }

  // The id, command and arguments are copied, not moved, because the reply below still needs them.
  process::ProcessConfig pcfg{.ID = id, .ProjectPath = cfg.Path, .Command = command, .Args = args};
  auto started = daemon_.pm->StartOrReuse(ctx, std::move(pcfg));
  if (!started) return writeErr(kCodeInternal, started.error().Message());
  const auto& proc = started->Process;

  protocol::RunReply reply;
  reply.ProcessID = id;
  reply.PID = proc->PID();
  reply.Command = commandLine(command, args);
  if (cfg.Mode == "background") {
    addStartKeys(reply, *started);
    if (started->Reused) reply.State = stateText(*proc);
    return writeRecord(reply);
  }

  // A reused process that has already ended has its result at hand, so the wait is skipped and an
  // ended context cannot turn that result into a timeout.
  if (!(started->Reused && proc->IsDone())) {
    if (!proc->Done().Wait(ctx)) {
      // A reused process belongs to whoever started it: only a process this
      // request started is stopped with the wait.
      if (!started->Reused) (void)daemon_.pm->StopProcess(ctx, proc);
      return writeErr(protocol::kCodeTimeout, "process cancelled");
    }
  }
  // Read only after the wait: a process that is still running has no real exit code yet.
  reply.ExitCode = proc->ExitCode();
  reply.State = stateText(*proc);
  reply.Runtime = FormatDurationOneDecimal(proc->Runtime());
  addStartKeys(reply, *started);
  if (cfg.Mode == "foreground-raw") {
    reply.Stdout = proc->Stdout().Data;
    reply.Stderr = proc->Stderr().Data;
  }
  return writeRecord(reply);
}

// Only the two actions that end processes receive the context; the others answer from what the
// manager holds at that moment.
Result<> Connection::handleProc(const Context& ctx, const protocol::Command& cmd) {
  const std::string& action = cmd.SubVerb;
  if (action == protocol::kSubVerbStatus) return handleProcStatus(cmd);
  if (action == protocol::kSubVerbOutput) return handleProcOutput(cmd);
  if (action == protocol::kSubVerbStop) return handleProcStop(ctx, cmd);
  if (action == protocol::kSubVerbList) return handleProcList(cmd);
  if (action == protocol::kSubVerbCleanupPort) return handleProcCleanupPort(ctx, cmd);
  // handleAction lets only the actions above through.
  return writeErr(protocol::kCodeInternal, fmt::format("unhandled action: {}", action));
}

Result<> Connection::handleProcStatus(const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(protocol::kCodeInvalidArgs, "PROC STATUS requires process_id");
  const std::string& id = cmd.Args[0];
  auto proc = daemon_.pm->Get(id);
  if (!proc) return writeErr(protocol::kCodeNotFound, id);
  const auto& p = **proc;
  return writeRecord(protocol::ProcStatusReply{.ExitCode = p.ExitCode(),
                                               .ProcessID = id,
                                               .Runtime = FormatDurationOneDecimal(p.Runtime()),
                                               .State = stateText(p),
                                               .Summary = p.Summary()});
}

Result<> Connection::handleProcOutput(const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(protocol::kCodeInvalidArgs, "PROC OUTPUT requires process_id");
  const std::string& id = cmd.Args[0];
  auto proc = daemon_.pm->Get(id);
  if (!proc) return writeErr(protocol::kCodeNotFound, id);
  auto filter = parseOutputFilter(std::vector<std::string>(cmd.Args.begin() + 1, cmd.Args.end()));
  if (!cmd.Data.empty()) {
    // The record form, for filters a word cannot carry ("grep":"ready in").
    auto decoded = decodeData<protocol::OutputFilter>(cmd.Data);
    if (!decoded) {
      return writeErr(protocol::kCodeInvalidArgs, fmt::format("invalid filter JSON: {}", decoded.error().Message()));
    }
    // The record replaces the whole filter, not single fields: "tail=1 stream=stderr" sent with
    // {"grep":"ready in"} searches the combined output with no tail limit.
    filter = std::move(*decoded);
    if (filter.Stream.empty()) filter.Stream = "combined";
  }
  const auto& p = **proc;
  // A stream name other than "stderr" or "stdout", such as "both", selects the combined output.
  process::OutputSnapshot snap = filter.Stream == "stderr"   ? p.Stderr()
                                 : filter.Stream == "stdout" ? p.Stdout()
                                                             : p.CombinedOutput();
  // Filtering finishes before the first write, so a bad pattern is answered with one ERR and no
  // CHUNK before it.
  auto text = filterOutput(snap.Data, filter);
  if (!text) {
    return writeErr(protocol::kCodeInvalidArgs, fmt::format("invalid grep pattern: {}", text.error().Message()));
  }
  if (auto r = writeChunk(*text); !r) return r;
  return writeEnd();
}

Result<> Connection::handleProcStop(const Context& ctx, const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(protocol::kCodeInvalidArgs, "PROC STOP requires process_id");
  const std::string& id = cmd.Args[0];
  bool force = cmd.Args.size() > 1 && cmd.Args[1] == "force";
  auto proc = daemon_.pm->Get(id);
  if (!proc) return writeErr(protocol::kCodeNotFound, id);
  if (force) {
    // A stop context that ends this soon makes the manager kill at once
    // rather than wait out the graceful period.
    auto [stopCtx, cancel] = Context::WithTimeout(ctx, kForceStopAfter);
    (void)daemon_.pm->StopProcess(stopCtx, *proc);
    cancel();
  } else {
    (void)daemon_.pm->StopProcess(ctx, *proc);
  }
  // The state is read after the stop call has returned. A child ended by a signal shows as
  // "failed", even though the stop was requested.
  return writeRecord(protocol::ProcStopReply{.ProcessID = id, .State = stateText(**proc), .Success = true});
}

Result<> Connection::handleProcList(const protocol::Command& cmd) {
  protocol::DirectoryFilter filter;
  if (!cmd.Data.empty()) {
    auto decoded = decodeData<protocol::DirectoryFilter>(cmd.Data);
    if (!decoded) {
      return writeErr(protocol::kCodeInvalidArgs, fmt::format("invalid filter JSON: {}", decoded.error().Message()));
    }
    filter = std::move(*decoded);
  }
  // The default is the literal ".", not the resolved working directory, so it finds processes that
  // were started with the path ".". A trailing slash is enough to prevent a match.
  std::string directory = filter.Directory.empty() ? "." : filter.Directory;
  auto all = daemon_.pm->List();
  protocol::ProcListReply reply;
  for (const auto& p : all) {
    // Exact bytes: the path is the one the process was started with.
    if (!filter.Global && p->ProjectPath != directory) continue;
    // Command here is the program alone, "sleep" rather than the "sleep 30" of a RUN reply.
    reply.Processes.push_back({.Command = p->Command,
                               .ID = p->ID,
                               .ProjectPath = p->ProjectPath,
                               .Runtime = FormatDurationOneDecimal(p->Runtime()),
                               .State = stateText(*p),
                               .Summary = p->Summary()});
  }
  reply.Count = static_cast<int64_t>(reply.Processes.size());
  reply.Directory = directory;
  reply.Global = filter.Global;
  // Counted before the filter: with one process in "." and one elsewhere, a list for "." has Count
  // 1 and TotalInDaemon 2.
  reply.TotalInDaemon = static_cast<int64_t>(all.size());
  reply.FilteredByDirectory = !filter.Global;
  return writeRecord(reply);
}

Result<> Connection::handleProcCleanupPort(const Context& ctx, const protocol::Command& cmd) {
  if (cmd.Args.empty()) return writeErr(protocol::kCodeInvalidArgs, "PROC CLEANUP-PORT requires port number");
  auto port = parseDecimal(cmd.Args[0]);
  // The range is checked on the long long, before the cast to int, so 0, -80 and 70000 are all
  // refused.
  if (!port || *port < 1 || *port > 65535) return writeErr(protocol::kCodeInvalidArgs, "invalid port number");
  auto killed = daemon_.pm->KillProcessByPort(ctx, static_cast<int>(*port));
  if (!killed) return writeErr(protocol::kCodeInternal, killed.error().Message());
  protocol::CleanupPortReply reply{.Success = true};
  // With nothing killed the field stays unset, and the client sees null instead of an empty list.
  if (!killed->empty()) reply.KilledPIDs = std::move(*killed);
  return writeRecord(reply);
}

Result<> Connection::handleDetect(const protocol::Command& cmd) {
  std::string path = cmd.Args.empty() ? "." : cmd.Args[0];
  if (!cmd.Data.empty()) {
    // The record form, for a path a word cannot carry ("/home/me/My App").
    auto decoded = decodeData<protocol::DetectConfig>(cmd.Data);
    if (!decoded) return writeErr(protocol::kCodeInvalidArgs, fmt::format("invalid JSON: {}", decoded.error().Message()));
    // A path in the record wins over one in the words; a record without a path, such as {}, leaves
    // the word or "." in force.
    if (!decoded->Path.empty()) path = decoded->Path;
  }
  auto proj = project::Detect(path);
  if (!proj) return writeErr(protocol::kCodeInternal, proj.error().Message());
  // The path comes from the detected project, not the request: asked about ".", the reply carries
  // the daemon's full working directory.
  return writeRecord(protocol::DetectReply{.PackageManager = proj->PackageManager,
                                           .Path = proj->Path,
                                           .Scripts = project::GetCommandNames(*proj),
                                           .Type = proj->Type});
}

}  // namespace zelk::daemon
