#include "orchestrator/process/child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto::orchestrator {

ChildReaper::ChildReaper(asio::io_context& context, Sessions& sessions)
    : signals_(context, SIGCHLD), next_any_(context), sessions_(sessions) {
  // Processes that the sessions' programs leave behind come to us rather than to init, so
  // that they are reaped here whatever init does.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The signal set holds a SIGCHLD that arrives before the loop first waits.
  asio::co_spawn(context, run(), asio::detached);
}

void ChildReaper::stop() {
  std::error_code ignored;
  signals_.cancel(ignored);
  next_any_.cancel();
}

asio::awaitable<void> ChildReaper::run() {
  for (;;) {
    std::error_code ec;
    co_await signals_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Asking after many closing programs one by one costs more than one look at every child.
    if (sessions_.closing().size() > kMaxAskedByPid) {
      reap();
      continue;
    }
    reap_closing();
    const auto due = last_any_ + kMinAnyInterval;
    if (Clock::now() >= due) {
      reap();
    } else if (!any_due_) {
      // The SIGCHLD may have come from any child: look once the interval is over.
      any_due_ = true;
      next_any_.expires_at(due);
      next_any_.async_wait([this](const std::error_code& error) {
        if (error) return;  // stopped: the reaper may be gone
        any_due_ = false;
        reap();
      });
    }
  }
}

void ChildReaper::reap_closing() {
  closing_.assign(sessions_.closing().begin(), sessions_.closing().end());
  for (const pid_t pid : closing_) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) continue;
    if (auto session = sessions_.take_by_pid(pid)) session->on_exit(status);
  }
}

void ChildReaper::reap() {
  last_any_ = Clock::now();
  // Signals coalesce, so one SIGCHLD may stand for several ended programs.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (auto session = sessions_.take_by_pid(pid)) session->on_exit(status);
  }
}

}  // namespace kelto::orchestrator
