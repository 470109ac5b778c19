#include "orchestrator/idle_exit.h"

#include <algorithm>

namespace kelto::orchestrator {

asio::awaitable<void> exit_when_idle(Orchestrator& orchestrator, Listener& listener,
                                     Clock::duration limit) {
  // A connection that comes and goes between two looks is seen when it closes (the listener
  // notifies); a terminal lives at least as long as the look that finds it, or was opened and
  // closed by a connection that was seen.
  const Clock::duration period = std::min<Clock::duration>(limit / 4, std::chrono::seconds(1));
  auto idle_since = Clock::now();
  while (!orchestrator.shutting_down()) {
    const auto now = Clock::now();
    if (listener.open_connections() > 0 || orchestrator.sessions().size() > 0) {
      idle_since = now;
    } else if (now - idle_since >= limit) {
      orchestrator.shutdown();
      break;
    }
    const size_t before = listener.open_connections();
    co_await wait_any({&listener.connections_changed()}, now + period);
    if (listener.open_connections() != before) idle_since = Clock::now();
  }
}

}  // namespace kelto::orchestrator
