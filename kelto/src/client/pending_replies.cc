#include "client/pending_replies.h"

namespace kelto::client {

PendingReplies::PendingReplies() {
  slots_.reserve(64);
}

bool PendingReplies::insert(uint64_t id, ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto [entry, inserted] = slots_.try_emplace(id, &slot);
  if (!inserted) {
    fail_channel_closed(*entry->second);
    entry->second = &slot;
  }
  return true;
}

ReplySlot* PendingReplies::take(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = slots_.find(id);
  if (entry == slots_.end()) return nullptr;
  ReplySlot* slot = entry->second;
  slots_.erase(entry);
  return slot;
}

void PendingReplies::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, slot] : slots_) fail_channel_closed(*slot);
  slots_.clear();
}

}  // namespace kelto::client
