/*
 * Turns a command line into one action and returns the exit code for the process. Run builds a
 * Tree of CLI11 commands whose options write straight into the Tree's fields, answers "help"
 * itself, parses everything else and then dispatches on the subcommand that was parsed. "daemon
 * start" and "daemon restart" host the daemon in this process until a signal or its own stop, "up"
 * launches it as a separate process, and the stop and info actions talk to it as a client over the
 * socket. Without a subcommand, the kind of standard input decides between printing help and
 * serving.
 */
#include "cmd/zelk/cli.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/zelk/completion.h"
#include "cmd/zelk/run.h"
#include "cmd/zelk/serve.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signal_waiter.h"
#include "internal/base/text.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/socket.h"

namespace zelk::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRootLong =
    "Zelk is a development tool that provides:\n"
    "  - MCP server for AI coding assistants (Claude Code, etc.)\n"
    "  - PTY wrapper to run any AI coding tool with overlay features\n"
    "  - Reverse proxy with traffic logging and frontend instrumentation\n"
    "  - Process management with output capture";
constexpr std::string_view kServeLong =
    "Run as an MCP server that communicates with AI assistants.\n\n"
    "By default, uses a background daemon for persistent state.\n"
    "Use --legacy for direct process management (state lost on exit).";
constexpr std::string_view kDaemonLong =
    "Manage the background daemon that maintains persistent state.\n\n"
    "The daemon manages processes and proxies, and survives client disconnections.\n"
    "It is automatically started when needed, but can be managed manually.";
constexpr std::string_view kUpLong =
    "Start the daemon in the background and exit.\n\n"
    "The daemon will continue running after this command exits.\n"
    "Use 'zelk daemon status' to check if it's running.\n"
    "Use 'zelk daemon stop' to stop it.";
constexpr std::string_view kRunLong =
    "Run any AI coding tool (Claude, Gemini, Copilot, etc.) with overlay features.\n\n"
    "The command is executed in a pseudo-terminal (PTY) that allows:\n"
    "- Capturing and forwarding all input/output\n"
    "- Injecting synthetic input from external sources (like korvane proxy events)\n"
    "- Terminal resize handling\n\n"
    "Examples:\n"
    "  zelk run claude --dangerously-skip-permissions\n"
    "  zelk run claude\n"
    "  zelk run gemini\n"
    "  zelk run copilot\n"
    "  zelk run opencode\n\n"
    "While the command runs, zelk's own log lines go to $XDG_RUNTIME_DIR/korvane-run.log\n"
    "(/tmp/korvane-run-UID.log when XDG_RUNTIME_DIR is unset), not to the terminal.\n\n"
    "The overlay listens on port 19191 for WebSocket connections from korvane-mcp\n"
    "to receive events that can be injected as user input.";

// Help texts: the long text heads a command's own help, the one-line text
// stands in its parent's list, and the usage line is the command's own.
class Formatter : public CLI::Formatter {
 public:
  struct Texts {
    std::string usage;
    std::string longHelp;
  };
  // Keyed by the address of each command, which stays valid because a parent App owns its
  // subcommands on the heap. A command without an entry falls back to its own description and
  // name.
  std::map<const CLI::App*, Texts> texts;

  std::string make_description(const CLI::App* app) const override {
    auto it = texts.find(app);
    std::string text = it != texts.end() && !it->second.longHelp.empty() ? it->second.longHelp : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }

  // Ignores the name CLI11 passes in, since the stored usage already spells out the full path. The
  // daemon command gives "zelk daemon [command] [flags]", while run, a prefix command, ends after
  // its own "[args...]" because flags behind it belong to the wrapped program.
  std::string make_usage(const CLI::App* app, std::string) const override {
    auto it = texts.find(app);
    std::string usage = it != texts.end() ? it->second.usage : app->get_name();
    std::string out = "Usage:\n  " + usage;
    if (!app->get_subcommands({}).empty()) out += " [command]";
    if (app->get_prefix_command()) return out + "\n";
    return out + " [flags]\n";
  }
};

// Holds the parser together with the variables its options are bound to by reference, so it must
// stay in place from buildTree until the chosen action has read them. The raw App pointers are
// owned by root.
struct Tree {
  CLI::App root{"Development agent for AI-assisted coding", std::string(kProgramName)};
  std::shared_ptr<Formatter> formatter = std::make_shared<Formatter>();
  std::string socket;
  bool legacy = false;
  bool persist = false;
  std::vector<std::string> helpWords;
  CLI::App* serve = nullptr;
  CLI::App* run = nullptr;
  CLI::App* daemon = nullptr;
  CLI::App* up = nullptr;
  CLI::App* help = nullptr;
  std::map<std::string, CLI::App*> daemonCommands;

  CLI::App* add(CLI::App* parent, std::string name, std::string brief, std::string usage,
                std::string_view longHelp = {}) {
    // The new command copies settings such as the formatter and fallthrough from its parent at
    // this moment; later changes to the parent don't reach it.
    CLI::App* sub = parent->add_subcommand(name, std::move(brief));
    sub->set_help_flag("-h,--help", "help for " + name);
    formatter->texts[sub] = {std::move(usage), std::string(longHelp)};
    return sub;
  }
};

void buildTree(Tree& t) {
  CLI::App& root = t.root;
  // Has to come before the first add, because subcommands take over the formatter when they are
  // created.
  root.formatter(t.formatter);
  t.formatter->texts[&root] = {"zelk", std::string(kRootLong)};
  // Subcommands inherit fallthrough, so the root's --socket is accepted after
  // any subcommand too (zelk daemon status --socket PATH).
  root.fallthrough();
  root.set_help_flag("-h,--help", "help for zelk");
  root.set_version_flag("-v,--version", fmt::format("{} v{}", kProgramName, kProgramVersion), "version for zelk");
  root.add_option("--socket", t.socket, "Socket path for daemon communication");

  t.serve = t.add(&root, "serve", "Run as MCP server", "zelk serve", kServeLong);
  t.serve->add_flag("--legacy", t.legacy, "Run in legacy mode (no daemon)");

  // run hands every word after it, flags included, to the wrapped command.
  t.run = t.add(&root, "run", "Run an AI coding tool with overlay features", "zelk run <command> [args...]", kRunLong);
  t.run->prefix_command();
  t.run->allow_extras();
  // Called without a name, this removes the help flag, so in "zelk run claude --help" the flag
  // goes to claude.
  t.run->set_help_flag();
  // Undoes the setting inherited from root. Otherwise root could claim a --socket meant for the
  // wrapped command.
  t.run->fallthrough(false);

  t.daemon = t.add(&root, "daemon", "Manage the background daemon", "zelk daemon", kDaemonLong);
  // Zero is allowed so that a bare "zelk daemon" parses and Run can print its help.
  t.daemon->require_subcommand(0, 1);
  for (auto [name, brief] : std::initializer_list<std::pair<const char*, const char*>>{
           {"start", "Start the daemon"},
           {"stop", "Stop the daemon"},
           {"restart", "Restart the daemon"},
           {"status", "Check daemon status"},
           {"info", "Show daemon information"}}) {
    t.daemonCommands[name] = t.add(t.daemon, name, brief, fmt::format("zelk daemon {}", name));
  }
  for (const char* name : {"start", "restart"}) {
    // Both commands write the same field, which works because at most one of them can be chosen.
    t.daemonCommands[name]->add_flag("--persist", t.persist,
                                     fmt::format("Keep proxies and the overlay endpoint in a state file and restore "
                                                 "them at the next start (also {}=1)",
                                                 kPersistEnv));
  }

  t.up = t.add(&root, "up", "Start the daemon in the background", "zelk up", kUpLong);

  t.help = t.add(&root, "help", "Help about any command", "zelk help [command]",
                 "Help provides help for any command in the application.\n"
                 "Simply type zelk help [path to command] for full details.");
  // Run normally collects these words before parsing; declaring the positional also makes it
  // appear in the command's help.
  t.help->add_option("command", t.helpWords, "the command to describe");
  AddCompletionCommand(root);
  for (CLI::App* sub : root.get_subcommands({})) {
    // AddCompletionCommand creates this command without going through Tree::add, so it is looked
    // up by name to get its help flag and usage line. The empty long text makes make_description
    // use the command's own description.
    if (sub->get_name() != "completion") continue;
    sub->set_help_flag("-h,--help", "help for completion");
    t.formatter->texts[sub] = {"zelk completion bash|zsh|fish", ""};
  }
}

// The help of exactly this command (App::help() would show the help of a
// subcommand chosen on the command line instead).
std::string helpOf(const CLI::App* app) {
  return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
}

std::string getSocketPath(const Tree& t) { return daemon::SocketPathOrDefault(t.socket); }

int usageError(const CLI::App* app, std::string_view message) {
  // Error and help both go to standard error, which leaves standard output empty for a caller that
  // reads it.
  fmt::print(stderr, "Error: {}\n{}", message, helpOf(app));
  return 1;
}

// The --persist flag, else the environment setting, which a daemon started
// by `up` or by a client's auto-start inherits from the client.
bool persistenceWanted(bool flag) {
  // The flag can only switch persistence on; leaving it out hands the decision to the environment.
  if (flag) return true;
  const char* v = std::getenv(std::string(kPersistEnv).c_str());
  if (!v) return false;
  std::string value = ToLower(v);
  // Case is folded first, so "TRUE" and "On" count. Any other value, "0" and "2" alike, means no.
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

int runDaemonStart(const std::string& socketPath, bool persist) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the waiter below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Wake on a stop signal, or when the daemon stops by itself (a SHUTDOWN
  // command): a process with no daemon left has nothing to wait for.
  auto [wake, wakeUp] = Context::WithCancel(Context::Background());
  // Records why the wait ended: a signal still requires stopping the daemon, while a daemon that
  // stopped by itself only needs the final Wait. It is shared because the callback keeps its own
  // copy of the pointer.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  // Started before the daemon, so a signal that arrives during start-up is remembered in the
  // cancelled context and the later wait returns at once. The flag is set before the wake-up so
  // that the woken thread sees it.
  auto waiter = SignalWaiter::Start(stopSignals, [signalled, wakeUp](int) {
    signalled->store(true);
    wakeUp();
  });
  if (!waiter) {
    Logf("Failed to start daemon: {}", waiter.error());
    return 1;
  }

  daemon::DaemonConfig config;
  config.SocketPath = socketPath;
  config.ProcessConfig.DefaultTimeout = 0s;
  config.ProcessConfig.MaxOutputBuffer = 262144;
  config.ProcessConfig.GracefulTimeout = 5s;
  config.MaxClients = 100;
  config.ReadTimeout = 0s;
  config.WriteTimeout = 30s;
  config.EnableStatePersistence = persist;
  auto d = daemon::New(config);
  if (auto r = d->Start(); !r) {
    Logf("Failed to start daemon: {}", r.error());
    return 1;
  }
  Logf("Daemon started on {}", socketPath);

  // Links the daemon's own end to the same wake-up as the signals, so a single wait covers both.
  auto onStop = d->Token().OnDone(wakeUp);
  wake.Wait();

  if (signalled->load()) {
    Logf("Daemon shutdown signal received...");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    // A failed or late stop is only logged; the wait below still runs and the exit code stays 0.
    if (auto r = d->Stop(ctx); !r) Logf("Daemon shutdown error: {}", r.error());
  }
  d->Wait();
  Logf("Daemon shutdown complete");
  return 0;
}

// Returns null and fills err when the connection fails. On success err is left untouched, so
// callers may read it only after a null result.
std::unique_ptr<daemon::Client> connectedClient(const std::string& socketPath, std::optional<Error>& err) {
  auto client = daemon::NewClient({daemon::WithSocketPath(socketPath)});
  if (auto r = client->Connect(); !r) {
    err = r.error();
    return nullptr;
  }
  return client;
}

int runDaemonStop(const Tree& t) {
  std::optional<Error> err;
  auto client = connectedClient(getSocketPath(t), err);
  if (!client) {
    fmt::print(stderr, "Daemon is not running: {}\n", *err);
    return 1;
  }
  if (auto r = client->Shutdown(); !r) {
    fmt::print(stderr, "Failed to stop daemon: {}\n", r.error());
    return 1;
  }
  fmt::print("Daemon stopped\n");
  (void)client->Close();
  return 0;
}

int runDaemonRestart(const Tree& t) {
  std::string socketPath = getSocketPath(t);
  std::optional<Error> err;
  // Finding no daemon is not an error here: err is ignored and restart becomes a plain start. The
  // results of Shutdown and Close are dropped too, so a failed shutdown still leads to a start
  // attempt.
  if (auto client = connectedClient(socketPath, err)) {
    (void)client->Shutdown();
    (void)client->Close();
    // Gives the old daemon half a second to let go of the socket path before a new one is started
    // on it.
    std::this_thread::sleep_for(500ms);
  }
  // The new daemon runs in this process, so restart blocks until that daemon ends.
  return runDaemonStart(socketPath, persistenceWanted(t.persist));
}

int runDaemonInfo(const Tree& t) {
  std::optional<Error> err;
  auto client = connectedClient(getSocketPath(t), err);
  if (!client) {
    fmt::print(stderr, "Daemon is not running: {}\n", *err);
    return 1;
  }
  auto info = client->Info();
  if (!info) {
    fmt::print(stderr, "Failed to get daemon info: {}\n", info.error());
    return 1;
  }
  // Uptime is taken as nanoseconds and rounded to whole seconds before formatting: 90,600,000,000
  // becomes 91 s.
  fmt::print("Daemon v{}\nSocket: {}\nUptime: {}\nClients: {}\n", info->Version, info->SocketPath,
             FormatGoDuration(std::chrono::round<std::chrono::seconds>(std::chrono::nanoseconds(info->Uptime))),
             info->ClientCount);
  fmt::print("Processes: {} active, {} total, {} failed\n", info->ProcessInfo.Active, info->ProcessInfo.TotalStarted,
             info->ProcessInfo.TotalFailed);
  fmt::print("Proxies: {} active, {} total\n", info->ProxyInfo.Active, info->ProxyInfo.TotalStarted);
  (void)client->Close();
  return 0;
}

int runUp(const Tree& t) {
  std::string socketPath = getSocketPath(t);
  // An answering daemon counts as success, so "up" can be repeated without harm to scripts that
  // call it first.
  if (daemon::IsRunning(socketPath)) {
    fmt::print("Daemon is already running\n");
    return 0;
  }
  daemon::AutoStartConfig config;
  config.SocketPath = socketPath;
  // Checked on its own so that an executable that can't be found gets its own message; the path
  // itself is not used here.
  if (auto exe = daemon::DaemonExecutable(config); !exe) {
    fmt::print(stderr, "Failed to get executable path: {}\n", exe.error());
    return 1;
  }
  // Detached: its own process group, null standard streams, reaped by a
  // background thread while this command lives.
  if (auto pid = daemon::StartDaemonProcess(config); !pid) {
    fmt::print(stderr, "Failed to start daemon: {}\n", pid.error());
    return 1;
  }
  // Wait for the daemon just started to answer. An auto-start connect would
  // start a second daemon while the first is still opening its socket, and
  // that one's zombie clean-up would kill the first.
  auto client = daemon::NewClient({daemon::WithSocketPath(socketPath)});
  Result<> connected = daemon::WaitForDaemon(*client, config, Context::Background());
  if (!connected) {
    // Only the wait has failed at this point. The launched process is not ended, so it may still
    // come up later.
    fmt::print(stderr, "Daemon started but failed to connect: {}\n", connected.error());
    return 1;
  }
  (void)client->Close();
  fmt::print("Daemon started (socket: {})\n", socketPath);
  return 0;
}

int runDaemonStatus(const Tree& t) {
  std::string socketPath = getSocketPath(t);
  if (daemon::IsRunning(socketPath)) {
    fmt::print("Daemon is running\nSocket: {}\n", socketPath);
    return 0;
  }
  fmt::print("Daemon is not running\n");
  // The exit code carries the answer as well, so a script can test for a daemon without reading
  // the text.
  return 1;
}

// Walks down one level per word: "daemon status" goes from root to daemon to status, and no words
// at all leaves root. An unknown word at any level prints root's help and returns 1.
int runHelp(Tree& t) {
  CLI::App* target = &t.root;
  for (const auto& word : t.helpWords) {
    CLI::App* next = nullptr;
    // The empty filter selects the overload that lists all subcommands; the one without arguments
    // would list only those parsed, and nothing has been parsed here.
    for (CLI::App* sub : target->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (!next) {
      fmt::print(stderr, "Unknown help topic {}\n", FormatList(t.helpWords));
      fmt::print("{}", helpOf(&t.root));
      return 1;
    }
    target = next;
  }
  fmt::print("{}", helpOf(target));
  return 0;
}

}  // namespace

bool IsTerminal(int fd) {
  struct stat st{};
  // Judges by file type: a character device counts as a terminal, while a pipe, a regular file or
  // a closed descriptor, on which fstat fails, does not.
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

int Run(const std::vector<std::string>& args) {
  Tree t;
  buildTree(t);
  // "help WORDS..." names commands to describe; the parser would take the
  // words for commands to run, so they are read here.
  for (size_t i = 0; i < args.size(); ++i) {
    // Steps over the option and its value so that "zelk --socket PATH help daemon" is still
    // recognised. The value is not kept, as printing help needs no socket.
    if (args[i] == "--socket") {
      ++i;
      continue;
    }
    if (args[i].starts_with("--socket=")) continue;
    // Only a "help" in command position counts. In "zelk run help" the scan stops at "run", and
    // the word goes to the wrapped command.
    if (args[i] != "help") break;
    for (size_t k = i + 1; k < args.size(); ++k) {
      if (!args[k].starts_with("-")) t.helpWords.push_back(args[k]);
    }
    return runHelp(t);
  }
  // CLI11's vector overload of parse consumes its arguments from the back, so they are handed over
  // in reverse, without the program name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The innermost command on the line, whose help a --help or an error shows.
  auto innermost = [&] {
    const CLI::App* where = &t.root;
    for (const CLI::App* sub = &t.root;;) {
      // Without arguments this lists the subcommands parsed so far, which remain recorded after a
      // parse error. A bad flag after "zelk daemon stop" therefore shows the help of stop.
      auto chosen = sub->get_subcommands();
      if (chosen.empty()) return where;
      where = sub = chosen.front();
    }
  };
  try {
    t.root.parse(reversed);
  } catch (const CLI::CallForVersion& e) {
    // The version request is itself a ParseError with exit code 0, so its handler must stand first
    // or it would be answered with help.
    fmt::print("{}\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help
      fmt::print("{}", helpOf(innermost()));
      return 0;
    }
    return usageError(innermost(), e.what());
  }

  if (t.run->parsed()) {
    // Everything run did not recognise, in the order typed: the wrapped command followed by its
    // arguments.
    auto words = t.run->remaining();
    if (words.empty()) {
      return usageError(t.run, fmt::format("requires at least {} arg(s), only received {}", 1, words.size()));
    }
    // Passes the socket option as given, without filling in the default path. It can only have
    // been set by a --socket placed before "run".
    return RunCommand(words, t.socket, helpOf(t.run));
  }
  if (t.serve->parsed()) return RunServe(t.socket, t.legacy);
  if (t.daemon->parsed()) {
    auto chosen = t.daemon->get_subcommands();
    if (chosen.empty()) {
      fmt::print("{}", helpOf(t.daemon));
      return 0;
    }
    std::string name = chosen.front()->get_name();
    if (name == "start") return runDaemonStart(getSocketPath(t), persistenceWanted(t.persist));
    if (name == "stop") return runDaemonStop(t);
    if (name == "restart") return runDaemonRestart(t);
    if (name == "status") return runDaemonStatus(t);
    // Reached only for "info", the last of the five names registered under daemon.
    return runDaemonInfo(t);
  }
  if (t.up->parsed()) return runUp(t);
  // Needed for completion, which has no branch above: without this return, a call with piped input
  // would go on to start the server after printing the script.
  for (CLI::App* sub : t.root.get_subcommands()) {
    if (sub->parsed()) return 0;  // completion printed its script
  }
  // No subcommand: help for a person at a terminal, the MCP server for an
  // assistant talking over pipes.
  if (IsTerminal(STDIN_FILENO)) {
    fmt::print("{}", helpOf(&t.root));
    return 0;
  }
  return RunServe(t.socket, false);
}

}  // namespace zelk::cli
