// Measures how late the event loop runs: a timer ticks every 100 ms, and the delay between when a
// tick was due and when it ran is the loop's stall at that moment.
#pragma once

#include <array>
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "orchestrator/deadline.h"

namespace kelto::orchestrator {

class StallMonitor {
 public:
  explicit StallMonitor(asio::io_context& context);
  void stop();

  // The largest delay, in milliseconds, of the ticks in the last 10 seconds; 0 when the loop
  // has kept time.
  float stall_ms() const;

  static constexpr auto kTick = std::chrono::milliseconds(100);

 private:
  asio::awaitable<void> run();

  asio::steady_timer timer_;
  Clock::time_point due_;
  std::array<float, 100> samples_{};  // one per tick, the last 10 seconds
  size_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace kelto::orchestrator
