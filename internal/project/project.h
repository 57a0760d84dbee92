// Project detection: what kind of project a directory holds (Go, Node,
// Python or unknown), its name, a Node project's package manager, a few
// facts about its tooling, and the fixed table of named commands ("scripts")
// that callers run by name. Detection only looks at file names and reads at
// most one small marker file; it runs nothing, caches nothing and keeps no
// state, so every call looks at the directory afresh and calls may run
// concurrently.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace zelk::project {

// The kind of project: one of the kType constants.
using ProjectType = std::string;

inline constexpr std::string_view kTypeGo{"go"};
inline constexpr std::string_view kTypeNode{"node"};
inline constexpr std::string_view kTypePython{"python"};
inline constexpr std::string_view kTypeUnknown{"unknown"};

// Detect's error when the path names something other than a directory; the
// text is the system's generic one.
inline constexpr ErrorId ErrNotDirectory{"invalid argument"};

// One named command of a project's table.
struct CommandDef {
  std::string Name;
  std::string Description;
  std::string Command;  // the executable
  std::vector<std::string> Args;
  // Whole seconds such a command is expected to need, 0 for none. Advisory:
  // the run paths start commands without a time limit.
  int Timeout = 0;
  bool Persistent = false;  // a long-running server

  bool operator==(const CommandDef&) const = default;

  static constexpr auto kFields = std::make_tuple(
      Field("name", &CommandDef::Name), Field("description", &CommandDef::Description),
      Field("command", &CommandDef::Command), Field("args", &CommandDef::Args, kOmitEmpty),
      Field("timeout", &CommandDef::Timeout, kOmitEmpty), Field("persistent", &CommandDef::Persistent, kOmitEmpty));
};

// What Detect found in a directory.
struct Project {
  std::string Path;  // absolute and lexically cleaned
  ProjectType Type;
  std::string Name;
  std::vector<CommandDef> Commands;  // the type's default table; empty for unknown
  std::string PackageManager;        // Node only: "pnpm", "yarn", "bun" or "npm"
  // Facts found: "linter", "typescript", "scripts", "config", "manager".
  std::map<std::string, std::string> Metadata;

  bool operator==(const Project&) const = default;

  static constexpr auto kFields = std::make_tuple(Field("path", &Project::Path), Field("type", &Project::Type),
                                                  Field("name", &Project::Name), Field("commands", &Project::Commands),
                                                  Field("package_manager", &Project::PackageManager, kOmitEmpty),
                                                  Field("metadata", &Project::Metadata, kOmitEmpty));
};

// Detects the project in the directory at path (relative paths are taken
// against the working directory). Fails only when the path cannot be made
// absolute, cannot be queried ("stat PATH: <system text>") or is not a
// directory (ErrNotDirectory); unreadable or malformed marker files fall back
// to the directory's name and leave metadata unset.
Result<Project> Detect(std::string_view path);

// The default tables. Each call returns a new list, so callers may change
// the entries freely.
std::vector<CommandDef> DefaultGoCommands();
// Every entry runs the package manager (empty means "npm"); npm and bun put
// "run" before the script name, the others do not.
std::vector<CommandDef> DefaultNodeCommands(std::string_view packageManager);
std::vector<CommandDef> DefaultPythonCommands();

// The first command named exactly name (case-sensitive), or null. The
// pointer lives as long as the project and its Commands are unchanged.
const CommandDef* GetCommandByName(const Project& project, std::string_view name);
const CommandDef* GetCommandByName(const Project&& project, std::string_view name) = delete;

// The command names in table order.
std::vector<std::string> GetCommandNames(const Project& project);

}  // namespace zelk::project
