#include "orchestrator/cli/start_orchestrator.h"

#include <unistd.h>

#include "posix/spawn_settings.h"

extern char** environ;

namespace kelto::orchestrator::cli {

bool start_orchestrator() {
  posix::SpawnSettings settings;
  settings.output_to_null_device();
  settings.unblock_all_signals();
  char program[] = "kelto";
  char headless[] = "--headless";
  char no_takeover[] = "--no-takeover";
  char* argv[] = {program, headless, no_takeover, nullptr};
  pid_t pid = 0;
  // Not reaped: it outlives the command line, and is then adopted and reaped by init.
  return settings.spawn(pid, "/proc/self/exe", argv, environ) == 0;
}

}  // namespace kelto::orchestrator::cli
