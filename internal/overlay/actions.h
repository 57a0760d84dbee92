// What the input router reaches outside the overlay: the daemon (through
// the helpers of daemon_helpers.h), the AI summary and the wrapped tool's
// input. Each may be absent; an absent one disables its menu actions.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zelk::overlay {

class BashRunner {
 public:
  virtual ~BashRunner() = default;
  // Starts the command as a background process of the daemon; its id.
  virtual Result<std::string> RunBashCommand(const std::string& command) = 0;
};

class ProcessOutputFetcher {
 public:
  virtual ~ProcessOutputFetcher() = default;
  virtual Result<std::string> GetProcessOutput(const std::string& processID, int tailLines) = 0;
};

class DaemonConnector {
 public:
  virtual ~DaemonConnector() = default;
  // Connects, starting the daemon when none answers.
  virtual Result<> Connect() = 0;
  virtual bool IsConnected() = 0;
};

// The daemon requests behind "Run script...", "Start new..." and "Stop...".
class DaemonActions {
 public:
  virtual ~DaemonActions() = default;
  // The scripts detected in the wrapper's working directory.
  virtual Result<std::vector<std::string>> DetectScripts() = 0;
  // Runs the script in the background; the process id.
  virtual Result<std::string> RunScript(const std::string& script) = 0;
  // Starts a proxy in front of the URL; the proxy's id and address.
  virtual Result<std::string> StartProxy(const std::string& targetURL) = 0;
  virtual Result<> StopProxy(const std::string& proxyID) = 0;
};

struct ProcessSummary {
  std::string ID, Command, State;
  bool HasErrors = false;
  std::string Output;  // the last 50 lines
};

struct ProxySummary {
  std::string ID, TargetURL, ListenAddr;
  int ErrorCount = 0;
  int PageCount = 0;
};

struct SummaryResult {
  std::string Summary;
  std::vector<ProcessSummary> ProcessData;
  std::vector<ProxySummary> ProxyData;
  int ErrorCount = 0;
  std::chrono::nanoseconds Duration{0};
};

class StatusSummarizer {
 public:
  virtual ~StatusSummarizer() = default;
  virtual bool IsAvailable() = 0;
  // progress receives the lines meant for the user (where the context
  // goes); they are shown on the overlay.
  virtual Result<SummaryResult> Summarize(const Context& ctx, const std::function<void(std::string)>& progress) = 0;
};

}  // namespace zelk::overlay
