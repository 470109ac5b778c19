// Reaps the sessions' programs when SIGCHLD arrives and tells each session its exit status, so
// that no program is ever left as a zombie.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "orchestrator/sessions.h"

namespace kelto::orchestrator {

class ChildReaper {
 public:
  // Must exist before the first program is started so that no SIGCHLD is missed.
  ChildReaper(asio::io_context& context, Sessions& sessions);
  void stop();

  // Reaps every program that has ended; safe to call at any time.
  void reap();

 private:
  asio::awaitable<void> run();

  asio::signal_set signals_;
  Sessions& sessions_;
};

}  // namespace kelto::orchestrator
