// Deadlines from millisecond counts that may be as large as a u64 allows.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelto::orchestrator {

using Clock = std::chrono::steady_clock;

// now + ms, saturating at the clock's maximum instead of overflowing.
inline Clock::time_point deadline_after(uint64_t ms, Clock::time_point now = Clock::now()) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

inline uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now = Clock::now()) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace kelto::orchestrator
