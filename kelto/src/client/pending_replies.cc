#include "client/pending_replies.h"

namespace kelto::client {

PendingReplies::PendingReplies(bool callers_lead) : callers_lead_(callers_lead) {
  slots_.reserve(64);
}

PendingReplies::Entered PendingReplies::insert(uint64_t id, ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return Entered::kClosed;
  auto [entry, inserted] = slots_.try_emplace(id, &slot);
  if (!inserted) {
    fail_channel_closed(*entry->second);
    entry->second = &slot;
  }
  if (!callers_lead_ || led_) return Entered::kFollow;
  led_ = true;
  return Entered::kLead;
}

ReplySlot* PendingReplies::take(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = slots_.find(id);
  if (entry == slots_.end()) return nullptr;
  ReplySlot* slot = entry->second;
  slots_.erase(entry);
  return slot;
}

void PendingReplies::pass_lead() {
  std::lock_guard lock(mutex_);
  if (closed_ || slots_.empty()) {
    led_ = false;
    unled_.notify_all();
    return;
  }
  // Any waiter will do: whichever reads, every reply reaches its own caller.
  slots_.begin()->second->hand_lead();
}

void PendingReplies::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, slot] : slots_) fail_channel_closed(*slot);
  slots_.clear();
}

}  // namespace kelto::client
