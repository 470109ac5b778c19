#include "orchestrator/cli/start_orchestrator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace kelto::orchestrator::cli {

bool start_orchestrator() {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none;
  sigemptyset(&none);
  bool ok =
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0 &&
      ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK) == 0;
  if (ok) {
    char program[] = "kelto";
    char headless[] = "--headless";
    char no_takeover[] = "--no-takeover";
    char* argv[] = {program, headless, no_takeover, nullptr};
    pid_t pid = 0;
    // Not reaped: it outlives the command line, and is then adopted and reaped by init.
    ok = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ) == 0;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace kelto::orchestrator::cli
