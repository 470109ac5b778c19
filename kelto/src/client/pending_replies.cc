#include "client/pending_replies.h"

#include <new>
#include <utility>

namespace kelto::client {

PendingReplies::PendingReplies() {
  slots_.reserve(64);
  spare_.reserve(64);
}

bool PendingReplies::insert(uint64_t id, ReplySlot& slot) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (auto entry = slots_.find(id); entry != slots_.end()) {
    fail_channel_closed(*entry->second);
    entry->second = &slot;
    return true;
  }
  if (spare_.empty()) {
    slots_.emplace(id, &slot);
    return true;
  }
  Slots::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = id;
  node.mapped() = &slot;
  slots_.insert(std::move(node));
  return true;
}

ReplySlot* PendingReplies::take(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto entry = slots_.find(id);
  if (entry == slots_.end()) return nullptr;
  ReplySlot* slot = entry->second;
  Slots::node_type node = slots_.extract(entry);
  try {
    spare_.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    // No room to keep it: the entry goes with `node`.
  }
  return slot;
}

void PendingReplies::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, slot] : slots_) fail_channel_closed(*slot);
  slots_.clear();
}

}  // namespace kelto::client
