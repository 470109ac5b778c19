/*
 * Matches replies to waiting callers by request id and decides which one caller holds the lead. A
 * caller inserts its slot before start_waiting() makes it leader or follower, and pass_lead()
 * later picks a follower to take over. One mutex guards the table and both flags.
 */
#include "client/pending_replies.h"

namespace kelto::client {

PendingReplies::PendingReplies() {
  slots_.reserve(64);
}

bool PendingReplies::insert(uint64_t id, ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto [entry, inserted] = slots_.try_emplace(id, Entry{&slot});
  if (!inserted) {
    // The older caller of a reused id is failed here, since take() can now find only the newer
    // slot.
    fail_channel_closed(*entry->second.slot);
    entry->second = Entry{&slot};
  }
  return true;
}

PendingReplies::Turn PendingReplies::start_waiting(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = slots_.find(id);
  // Gone from the table: the reply is in already, or the table was closed.
  if (entry == slots_.end()) return Turn::kFollow;
  if (!led_) {
    led_ = true;
    return Turn::kLead;
  }
  entry->second.waiting = true;
  return Turn::kFollow;
}

bool PendingReplies::try_lead() {
  std::lock_guard lock(mutex_);
  if (led_ || closed_) return false;
  led_ = true;
  return true;
}

ReplySlot* PendingReplies::take(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = slots_.find(id);
  if (entry == slots_.end()) return nullptr;
  ReplySlot* slot = entry->second.slot;
  slots_.erase(entry);
  return slot;
}

void PendingReplies::pass_lead() {
  std::lock_guard lock(mutex_);
  if (!closed_) {
    // Any waiter will do: whichever reads, every reply reaches its own caller.
    for (auto& [id, entry] : slots_) {
      if (entry.waiting) {
        entry.waiting = false;
        // led_ stays true through the hand-over, so try_lead() cannot let in a second leader.
        entry.slot->hand_lead();
        return;
      }
    }
  }
  led_ = false;
}

void PendingReplies::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, entry] : slots_) fail_channel_closed(*entry.slot);
  slots_.clear();
}

}  // namespace kelto::client
