#include "orchestrator/child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace kelto::orchestrator {

ChildReaper::ChildReaper(asio::io_context& context, Sessions& sessions)
    : signals_(context, SIGCHLD), sessions_(sessions) {
  // Processes that the sessions' programs leave behind come to us rather than to init, so
  // that they are reaped here whatever init does.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  wait_for_signal();
}

void ChildReaper::stop() {
  std::error_code ignored;
  signals_.cancel(ignored);
}

void ChildReaper::wait_for_signal() {
  signals_.async_wait([this](std::error_code ec, int) {
    if (ec) return;
    reap();
    wait_for_signal();
  });
}

void ChildReaper::reap() {
  // Signals coalesce, so one SIGCHLD may stand for several ended programs.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (auto session = sessions_.take_by_pid(pid)) session->on_exit(status);
  }
}

}  // namespace kelto::orchestrator
