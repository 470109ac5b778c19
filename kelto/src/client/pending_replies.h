// The pending-reply table: request id -> the reply slot of the caller waiting for it. A caller
// enters its slot before its request is written; whoever reads the pipe takes it out when the
// reply arrives.
//
// Where callers may read the pipe themselves, the table also keeps the lead: at most one waiting
// caller at a time reads for everyone (delivering the other callers' replies on the way) until
// its own reply is in, then hands the lead to another waiting caller, or drops it when nobody
// waits. A lone caller thus writes its request and reads its reply on its own thread, and no
// reply ever has to cross from a reader thread to the caller. Only a caller whose request has
// gone to the writer waits, so the lead never goes to one that is still blocked on a full
// request queue (whose writer may wait for an orchestrator that waits for its replies to be
// read). Taking and handing over the lead share the table's lock, so no waiting caller is ever
// left without a reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "client/reply_slot.h"

namespace kelto::client {

class PendingReplies {
 public:
  enum class Turn { kFollow, kLead };

  // `callers_lead`: whether callers read the pipe themselves; otherwise a reader task does and
  // the lead is never handed out.
  explicit PendingReplies(bool callers_lead = false);
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // Enters `slot` under `id`. A slot already there under that id is failed with "channel
  // closed". Once the table is closed nothing is entered and false is returned.
  bool insert(uint64_t id, ReplySlot& slot);

  // The caller of `id` starts waiting: kLead when nobody leads, and it now does; otherwise it may
  // be handed the lead while it waits.
  Turn start_waiting(uint64_t id);

  // Removes and returns the slot waiting under `id`, or nullptr when nobody waits for it.
  ReplySlot* take(uint64_t id);

  // The leader is done: hands the lead to a waiting caller, if any is left.
  void pass_lead();

  // Fails every waiting slot with "channel closed"; later inserts fail at once. Idempotent.
  void close();

  // After close(): blocks until no caller leads any more. `interrupt` wakes a leader that is
  // blocked reading the pipe.
  template <class Interrupt>
  void wait_for_no_leader(Interrupt&& interrupt) {
    std::unique_lock lock(mutex_);
    if (!led_) return;
    interrupt();
    unled_.wait(lock, [this] { return !led_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable unled_;
  struct Entry {
    ReplySlot* slot;
    bool waiting = false;  // may be handed the lead
  };
  std::unordered_map<uint64_t, Entry> slots_;
  const bool callers_lead_;
  bool led_ = false;
  bool closed_ = false;
};

}  // namespace kelto::client
