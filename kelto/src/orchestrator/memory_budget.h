// One memory budget for what clients make the orchestrator hold: unread replies, results that a
// request keeps while it still runs, request lines read and not yet done with, and wake keys.
// The terminals themselves are bounded by their number and their scrollback, and Spawn is refused
// while the process as a whole is over --max-memory-mb; these buffers get half of that.
//
// Each connection holds an account. A connection under its share may start commands and read
// requests; one over it waits until its client reads or its requests end (and is cut off when it
// stays so, see connection.h). Once the budget is crowded, only connections that hold little may
// grow, so that clients that read their replies are still served while others hog the rest. What
// the budget cannot hold at all fails: a reply is refused with an error saying so, never dropped.
#pragma once

#include <cstddef>
#include <string>

#include "orchestrator/notifier.h"

namespace kelto::orchestrator {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit_bytes) : limit_(limit_bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_; }
  // Past three quarters of the limit: the last quarter is for connections that hold little.
  bool crowded() const { return used_ >= limit_ - limit_ / 4; }
  bool can_take(size_t bytes) const { return bytes <= limit_ && used_ <= limit_ - bytes; }
  // "out of memory: <what> of N bytes does not fit in the memory for replies and requests (M of
  // L bytes in use; --max-memory-mb sets it)"
  std::string refusal(const std::string& what, size_t bytes) const;

  void take(size_t bytes) { used_ += bytes; }
  void give_back(size_t bytes);
  // Notified when memory is given back while the budget is crowded.
  Notifier& freed() { return freed_; }

 private:
  size_t limit_;
  size_t used_ = 0;
  Notifier freed_;
};

// What one connection holds of the budget.
class MemoryAccount {
 public:
  // Bytes a connection may hold and still grow while the budget is crowded.
  static constexpr size_t kSmallHolding = size_t{1} << 20;

  MemoryAccount(MemoryBudget& budget, size_t share) : budget_(budget), share_(share) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;
  ~MemoryAccount() { budget_.give_back(held_); }

  MemoryBudget& budget() { return budget_; }
  size_t held() const { return held_; }
  size_t share() const { return share_; }

  void charge(size_t bytes) {
    held_ += bytes;
    budget_.take(bytes);
  }
  void release(size_t bytes) {
    held_ -= bytes;
    budget_.give_back(bytes);
  }
  // Charges or releases the difference between `charged` and `now`, and records `now`.
  void adjust(size_t& charged, size_t now) {
    if (now > charged) charge(now - charged);
    if (now < charged) release(charged - now);
    charged = now;
  }
  // Whether `bytes` more fit: in the budget, or in the little a connection may always hold, so
  // that a client that reads its replies gets them however crowded the budget is.
  bool can_take(size_t bytes) const {
    return budget_.can_take(bytes) || (bytes <= kSmallHolding && held_ <= kSmallHolding - bytes);
  }
  // Whether the connection may take more: what it holds beyond `own` (the asker's own part) is
  // under its share, and the budget is not crowded unless the connection holds little.
  bool has_room(size_t own = 0) const {
    return held_ - own < share_ && (!budget_.crowded() || held_ < kSmallHolding);
  }

 private:
  MemoryBudget& budget_;
  size_t share_;
  size_t held_ = 0;
};

// What one request holds of its connection's account: its line, and the results a batch keeps
// until it ends. Waits for room do not count it, so a request never waits for itself.
struct RequestMemory {
  size_t held = 0;
  size_t waiters = 0;  // its commands waiting for room
};

}  // namespace kelto::orchestrator
