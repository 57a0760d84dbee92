// The posix_spawn set-up that every child this program starts shares: the
// process manager's children and the auto-started daemon.
#pragma once

#include <spawn.h>

namespace zelk {

// posix_spawn's file actions and attributes, destroyed on every path. The
// attributes are set: the child leads a new process group (a group signal
// reaches all it starts, and a Ctrl+C at our terminal does not reach it),
// and starts with every signal at its default disposition and none blocked
// (the daemon and the MCP server block SIGINT and SIGTERM in their threads
// and may ignore SIGPIPE; a child that inherited that could not be stopped).
// The file actions are the caller's to add.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* Actions() { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace zelk
