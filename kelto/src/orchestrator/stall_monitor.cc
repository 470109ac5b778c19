#include "orchestrator/stall_monitor.h"

#include <algorithm>

namespace kelto::orchestrator {

StallMonitor::StallMonitor(asio::io_context& context) : timer_(context) {
  schedule();
}

void StallMonitor::stop() {
  stopped_ = true;
  timer_.cancel();
}

void StallMonitor::schedule() {
  due_ = Clock::now() + kTick;
  timer_.expires_at(due_);
  timer_.async_wait([this](std::error_code ec) {
    if (ec || stopped_) return;
    const auto late = Clock::now() - due_;
    samples_[next_] = std::chrono::duration<float, std::milli>(late).count();
    next_ = (next_ + 1) % samples_.size();
    schedule();
  });
}

float StallMonitor::stall_ms() const {
  // Include the tick that is overdue right now: a loop stuck at this moment shows as stalled.
  const auto overdue = std::chrono::duration<float, std::milli>(Clock::now() - due_).count();
  return std::max(*std::max_element(samples_.begin(), samples_.end()), std::max(overdue, 0.0f));
}

}  // namespace kelto::orchestrator
