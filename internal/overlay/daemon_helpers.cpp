/*
 * Talks to the daemon on behalf of the overlay, with a short-lived client for each request.
 * Polling and reading a process's output use a plain client and simply fail when no daemon
 * answers, while the menu's other requests use the auto-starting one. The poller runs on its own
 * thread, builds a whole Status in Fetch and passes it to the overlay. Its stop_ and soon_ flags
 * are shared with callers under mu_, and fetchMu_ keeps polls from overlapping.
 */
#include "internal/overlay/daemon_helpers.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/task_log.h"
#include "internal/base/timeutil.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/client.h"

namespace zelk::overlay {
namespace {

using namespace std::chrono_literals;

// A poll must not hang on a daemon that stopped answering.
constexpr auto kPollTimeout = 5s;

std::unique_ptr<daemon::Client> newClient(const std::string& socketPath, std::chrono::nanoseconds timeout) {
  std::vector<daemon::ClientOption> opts;
  if (!socketPath.empty()) opts.push_back(daemon::WithSocketPath(socketPath));
  opts.push_back(daemon::WithTimeout(timeout));
  return daemon::NewClient(std::move(opts));
}

std::unique_ptr<daemon::AutoStartClient> newAutoStartClient(const std::string& socketPath) {
  daemon::AutoStartConfig config = daemon::DefaultAutoStartConfig();
  if (!socketPath.empty()) config.SocketPath = socketPath;
  config.StartTimeout = 5s;
  config.RetryInterval = 100ms;
  // 50 tries at 100 ms apart span the same 5 seconds as StartTimeout.
  config.MaxRetries = 50;
  return daemon::NewAutoStartClient(config);
}

}  // namespace

std::string WorkingDirectory() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

// Reads one number and takes all the text after it as the unit, so "1.5m" gives 90000 ms. A
// compound such as "1m30s" leaves "m30s", which matches no unit and gives zero.
std::chrono::milliseconds ParseRuntime(const std::string& text) {
  if (text.empty()) return 0ms;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // No number at the start leaves end at the beginning of the text. Negative values count as
  // unreadable too.
  if (end == text.c_str() || v < 0) return 0ms;
  std::string unit(end);
  double ms = 0;
  if (unit == "ms") {
    ms = v;
  } else if (unit == "s") {
    ms = v * 1000;
  } else if (unit == "m") {
    ms = v * 60'000;
  } else if (unit == "h") {
    ms = v * 3'600'000;
  } else {
    return 0ms;
  }
  // The cast drops fractions of a millisecond, so "0.5ms" becomes 0.
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

StatusFetcher::StatusFetcher(std::string socketPath, Overlay& overlay, std::chrono::nanoseconds interval)
    : socketPath_(std::move(socketPath)), overlay_(overlay), interval_(interval) {}

void StatusFetcher::Start() {
  thread_ = std::thread([body = [this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // The lock is released during the poll so that RefreshSoon and Stop can set their flags
      // without waiting for the daemon.
      lock.unlock();
      fetchStatus();
      lock.lock();
      // The predicate is tested before sleeping, so a request made while the poll was running
      // starts the next one at once. Several requests made before the flag is cleared lead to a
      // single poll.
      cv_.wait_for(lock, interval_, [this] { return stop_ || soon_; });
      soon_ = false;
    }
  }] { GuardThread("status poll", body); });
}

void StatusFetcher::RefreshSoon() {
  {
    std::lock_guard lock(mu_);
    soon_ = true;
  }
  cv_.notify_all();
}

// Joining waits for a poll in progress to finish. stop_ is not cleared again, so a later Start
// would poll nothing.
void StatusFetcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusFetcher::fetchStatus() {
  // Held over both the fetch and the update, so an older snapshot cannot replace a newer one on
  // the overlay.
  std::lock_guard lock(fetchMu_);
  overlay_.UpdateStatus(Fetch());
}

Status StatusFetcher::Fetch() {
  Status status;
  auto client = newClient(socketPath_, kPollTimeout);
  auto start = std::chrono::steady_clock::now();
  if (!client->Connect()) {
    status.DaemonConnected = ConnectionStatus::Disconnected;
    return status;
  }
  status.DaemonConnected = ConnectionStatus::Connected;
  // This is the time taken to connect, measured before any list is requested.
  status.DaemonPingMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  protocol::DirectoryFilter all{.Directory = {}, .Global = true};
  // A list that fails is left empty and the status stays Connected, so one bad answer does not
  // hide the rest of the snapshot.
  if (auto procs = client->ProcList(all)) {
    for (const auto& p : procs->Processes) {
      status.Processes.push_back(ProcessInfo{p.ID, p.Command, p.State, ParseRuntime(p.Runtime)});
    }
  }
  if (auto proxies = client->ProxyList(all)) {
    // The daemon keeps no error count per proxy in its list: the errors of
    // the last 5 minutes from each proxy's log give both the recent errors
    // and the proxy's count.
    auto since = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - 5min);
    protocol::LogQueryFilter filter;
    filter.Types = {"error"};
    filter.Since = FormatRFC3339Nano(since);
    // The limit goes with each proxy's own query, so one noisy proxy does not use up the share of
    // the others.
    filter.Limit = 10;
    for (const auto& p : proxies->Proxies) {
      ProxyInfo info{p.ID, p.TargetURL, p.ListenAddr, false, 0};
      if (auto log = client->ProxyLogQuery(p.ID, filter)) {
        for (const auto& e : log->Entries) {
          if (e.Type != "error") continue;
          ErrorInfo err;
          err.Source = "proxy:" + p.ID;
          // An entry without a text message is still recorded and counted, just with an empty
          // Message.
          if (e.Data.is_object()) {
            auto m = e.Data.find("message");
            if (m != e.Data.end() && m->is_string()) err.Message = m->get<std::string>();
          }
          if (e.Timestamp) err.Timestamp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*e.Timestamp);
          status.RecentErrors.push_back(std::move(err));
          ++info.ErrorCount;
        }
      }
      info.HasErrors = info.ErrorCount > 0;
      status.Proxies.push_back(std::move(info));
    }
  }
  (void)client->Close();
  return status;
}

Result<std::string> DaemonOutputFetcher::GetProcessOutput(const std::string& processID, int tailLines) {
  auto client = newClient(socketPath_, daemon::Client::kDefaultTimeout);
  // With the plain client a missing daemon is an error here, because a newly started one would not
  // know the process.
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  protocol::OutputFilter filter;
  filter.Stream = "combined";
  filter.Tail = tailLines;
  auto out = client->ProcOutput(processID, filter);
  (void)client->Close();
  return out;
}

Result<> DaemonConnectorImpl::Connect() {
  // The connection is closed right after it succeeds; the call only makes sure that a daemon
  // answers.
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return r;
  (void)client->Close();
  return {};
}

bool DaemonConnectorImpl::IsConnected() { return daemon::IsDaemonRunning(socketPath_); }

Result<std::string> DaemonBashRunner::RunBashCommand(const std::string& command) {
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  // The counter separates commands started within the same second: the first two could be
  // bash-1700000000-1 and bash-1700000000-2.
  std::string id = fmt::format("bash-{}-{}", static_cast<int64_t>(std::time(nullptr)), ++counter_);
  protocol::RunConfig config;
  config.ID = id;
  config.Path = WorkingDirectory();
  config.Mode = "background";
  config.Raw = true;
  config.Command = "sh";
  // The command is a single argument to sh, so pipes, quotes and redirections in it are
  // interpreted by that shell.
  config.Args = {"-c", command};
  // The result is kept and checked after the close, so the connection is closed on failure as
  // well.
  auto r = client->Run(config);
  (void)client->Close();
  if (!r) return Fail(Wrap("failed to run command: %w", r.error()));
  return id;
}

Result<std::vector<std::string>> DaemonActionsImpl::DetectScripts() {
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  auto r = client->Detect(WorkingDirectory());
  (void)client->Close();
  if (!r) return Fail(r.error());
  return r->Scripts;
}

Result<std::string> DaemonActionsImpl::RunScript(const std::string& script) {
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  protocol::RunConfig config;
  config.Path = WorkingDirectory();
  config.Mode = "background";
  config.ScriptName = script;
  auto r = client->Run(config);
  (void)client->Close();
  if (!r) return Fail(Wrap("failed to run script: %w", r.error()));
  // When the daemon returns no id, the script's name stands in for it.
  return r->ProcessID.empty() ? script : r->ProcessID;
}

Result<std::string> DaemonActionsImpl::StartProxy(const std::string& targetURL) {
  // The id names the target's host and port: "localhost-3000".
  std::string rest = targetURL;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string id;
  for (char c : rest) id.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-');
  if (id.empty()) id = "proxy";
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  auto r = client->ProxyStart(id, targetURL, 0, 0, WorkingDirectory());
  (void)client->Close();
  if (!r) return Fail(r.error());
  // Built from the daemon's reply and not from the request, so the text shows the id and address
  // that it reports.
  return fmt::format("{} on {} \u2192 {}", r->ID, r->ListenAddr, r->TargetURL);
}

Result<> DaemonActionsImpl::StopProxy(const std::string& proxyID) {
  auto client = newAutoStartClient(socketPath_);
  if (auto r = client->Connect(); !r) return Fail(Wrap("failed to connect to daemon: %w", r.error()));
  auto r = client->ProxyStop(proxyID);
  (void)client->Close();
  return r;
}

}  // namespace zelk::overlay
