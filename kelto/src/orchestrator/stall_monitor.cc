/*
 * A coroutine sleeps until due_, stores how late it woke in a ring of samples and sets the next
 * deadline; stall_ms takes the ring's maximum. The coroutine uses this object's members, so the
 * object must outlive it.
 */
#include "orchestrator/stall_monitor.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto::orchestrator {

StallMonitor::StallMonitor(asio::io_context& context)
    : timer_(context), due_(Clock::now() + kTick) {
  timer_.expires_at(due_);
  asio::co_spawn(context, run(), asio::detached);
}

void StallMonitor::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> StallMonitor::run() {
  for (;;) {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flag covers a stop() that comes after the timer expired, when cancel() has no wait left
    // to abort.
    if (ec || stopped_) co_return;
    const auto late = Clock::now() - due_;
    samples_[next_] = std::chrono::duration<float, std::milli>(late).count();
    next_ = (next_ + 1) % samples_.size();
    // Counting from now keeps one long stall from causing a burst of catch-up ticks.
    due_ = Clock::now() + kTick;
    timer_.expires_at(due_);
  }
}

float StallMonitor::stall_ms() const {
  // Include the tick that is overdue right now: a loop stuck at this moment shows as stalled.
  const auto overdue = std::chrono::duration<float, std::milli>(Clock::now() - due_).count();
  return std::max(*std::max_element(samples_.begin(), samples_.end()), std::max(overdue, 0.0f));
}

}  // namespace kelto::orchestrator
