/*
 * Prepares posix_spawn's attributes and an empty list of file actions on construction, and
 * releases both on destruction.
 */
#include "internal/base/spawn.h"

#include <signal.h>

namespace zelk {

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  // Their dispositions cannot be changed, nor need to be.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // Each value set below takes effect only through its flag here; group 0 makes the child's own
  // pid its group id.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

}  // namespace zelk
