// The pending-reply table: request id -> the reply slot of the caller waiting for it. A caller
// enters its slot before its request is written; whoever reads the pipe takes it out when the
// reply arrives.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/reply_slot.h"

namespace kelto::client {

class PendingReplies {
 public:
  PendingReplies();
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // Enters `slot` under `id`. A slot already there under that id is failed with "channel
  // closed". Once the table is closed nothing is entered and false is returned.
  bool insert(uint64_t id, ReplySlot& slot);

  // Removes and returns the slot waiting under `id`, or nullptr when nobody waits for it.
  ReplySlot* take(uint64_t id);

  // Fails every waiting slot with "channel closed"; later inserts fail at once. Idempotent.
  void close();

 private:
  using Slots = std::unordered_map<uint64_t, ReplySlot*>;

  std::mutex mutex_;
  Slots slots_;
  // Entries taken out, kept for the next inserts, so that a request allocates no entry of its
  // own; at most as many as were ever waiting at once.
  std::vector<Slots::node_type> spare_;
  bool closed_ = false;
};

}  // namespace kelto::client
