// What the terminal overlay shows: the daemon status snapshot the status
// poller delivers and the menus of the Ctrl+P overlay with their items and
// shortcuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::overlay {

enum class ConnectionStatus : int {
  Unknown = 0,
  Connected = 1,
  Disconnected = 2,
  Error = 3,
};

struct ProcessInfo {
  std::string ID;
  std::string Command;
  std::string State;  // as the daemon reports it: "running", "failed", ...
  std::chrono::milliseconds Runtime{0};
};

struct ProxyInfo {
  std::string ID;
  std::string TargetURL;
  std::string ListenAddr;
  bool HasErrors = false;
  int ErrorCount = 0;
};

struct ErrorInfo {
  std::string Source;
  std::string Message;
  std::chrono::system_clock::time_point Timestamp{};
};

struct Status {
  ConnectionStatus DaemonConnected = ConnectionStatus::Unknown;
  int64_t DaemonPingMs = 0;
  std::vector<ProcessInfo> Processes;
  std::vector<ProxyInfo> Proxies;
  std::vector<ErrorInfo> RecentErrors;
  std::chrono::system_clock::time_point LastUpdate{};
};

enum class Action : int {
  None = 0,
  RunScript = 1,
  BashCommand = 2,
  StartProxy = 3,
  StopProxy = 4,
  ListProcesses = 5,
  ListProxies = 6,
  ViewLogs = 7,
  RefreshStatus = 8,
  ToggleIndicator = 9,
  ConnectDaemon = 10,
  Summarize = 11,
  Close = 12,
  // Items of the pick lists: the item's Value says which process, proxy or
  // script.
  PickScript = 13,
  PickStopProxy = 14,
  PickViewProcess = 15,
  // Stops what pages had typed into the tool and drops the texts waiting.
  CancelTyping = 16,
};

struct Menu;

struct MenuItem {
  std::string Label;
  char32_t Shortcut = 0;  // 0: none
  Action Act = Action::None;
  std::shared_ptr<Menu> SubMenu;
  // What a pick-list item stands for (a process or proxy id, a script).
  std::string Value;
};

struct Menu {
  std::string Title;
  std::vector<MenuItem> Items;
};

Menu MainMenu();
Menu DisconnectedMenu();
// The process list: one item per process, opening its output.
Menu ProcessListMenu(const Status& status);
Menu ProxyListMenu(const Status& status);
// The connection failure, its message cut to 60 bytes.
Menu ErrorMenu(const std::string& message);
// One item per script name, running it; "(no scripts detected)" without.
Menu ScriptMenu(const std::vector<std::string>& scripts);
// One item per proxy, stopping it.
Menu StopProxyMenu(const Status& status);

// Whether the shortcut selects an item for key: equal, or equal as ASCII
// letters of either case.
bool ShortcutMatches(char32_t shortcut, char key);

}  // namespace zelk::overlay
