// Wake-all signals for coroutines on the orchestrator's single event-loop thread: "the screen may
// have changed", "the request was cancelled". A waiter re-checks its condition after every wake,
// so a spurious wake is harmless and a missed one impossible (check and wait run without a
// suspension in between).
#pragma once

#include <array>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "orchestrator/deadline.h"

namespace kelto::orchestrator {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every coroutine that waits on this notifier right now.
  void notify();

  void add(asio::steady_timer* waiter) { waiters_.push_back(waiter); }
  void remove(asio::steady_timer* waiter);

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Up to four notifiers to wait on; unused entries stay null.
using NotifierSet = std::array<Notifier*, 4>;

// Suspends until one of `sources` is notified or `deadline` passes, whichever comes first. The
// sources must outlive the wait.
asio::awaitable<void> wait_any(NotifierSet sources, Clock::time_point deadline);
// The same for any number of sources, which must stay in place until the wait is over.
asio::awaitable<void> wait_any(std::span<Notifier* const> sources, Clock::time_point deadline);

}  // namespace kelto::orchestrator
