// Reaps the sessions' programs when SIGCHLD arrives and tells each session its exit status, so
// that no program is ever left as a zombie.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <vector>

#include "orchestrator/deadline.h"

#include "orchestrator/sessions.h"

namespace kelto::orchestrator {

class ChildReaper {
 public:
  // A look for any ended child walks every child in the kernel, so with thousands of terminals
  // open the looks that SIGCHLD brings are at least this far apart; the programs of closed
  // sessions, which are about to end, are asked after by pid at once.
  static constexpr auto kMinAnyInterval = std::chrono::milliseconds(10);
  static constexpr size_t kMaxAskedByPid = 16;

  // Must exist before the first program is started so that no SIGCHLD is missed.
  ChildReaper(asio::io_context& context, Sessions& sessions);
  void stop();

  // Reaps every program that has ended; safe to call at any time.
  void reap();

 private:
  asio::awaitable<void> run();
  // Reaps the programs of closed sessions that have ended, each asked after by pid.
  void reap_closing();

  asio::signal_set signals_;
  asio::steady_timer next_any_;
  Sessions& sessions_;
  Clock::time_point last_any_{};
  bool any_due_ = false;        // a look at every child waits for next_any_
  std::vector<pid_t> closing_;  // reused by reap_closing()
};

}  // namespace kelto::orchestrator
