// The pending-reply table: request id -> the reply slot of the caller waiting for it. A caller
// enters its slot before its request is written; whoever reads the pipe takes it out when the
// reply arrives.
//
// For a transport whose callers read the pipe themselves, the table also keeps the lead: at most
// one waiting caller at a time reads for everyone (delivering the other callers' replies on the
// way) until its own reply is in, then hands the lead to another waiting caller, or drops it when
// nobody waits. A lone caller thus writes its request and reads its reply on its own thread, and
// no reply ever has to cross from a reader thread to the caller. Only a caller whose request has
// been written waits, so the lead never goes to one that is still writing (which may wait for an
// orchestrator that waits for its replies to be read); such a writer reads only while nobody
// leads (try_lead). Taking and handing over the lead share the table's lock, so no waiting caller
// is ever left without a reader. A transport with a reader task never asks for the lead.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "client/reply_slot.h"

namespace kelto::client {

class PendingReplies {
 public:
  enum class Turn { kFollow, kLead };

  PendingReplies();
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // Enters `slot` under `id`. A slot already there under that id is failed with "channel
  // closed". Once the table is closed nothing is entered and false is returned.
  bool insert(uint64_t id, ReplySlot& slot);

  // The caller of `id` starts waiting: kLead when nobody leads, and it now does; otherwise it may
  // be handed the lead while it waits.
  Turn start_waiting(uint64_t id);

  // For a caller that is not waiting (its request is still being written): takes the lead when
  // nobody has it and the table is open. Pass it on with pass_lead().
  bool try_lead();

  // Removes and returns the slot waiting under `id`, or nullptr when nobody waits for it.
  ReplySlot* take(uint64_t id);

  // The leader is done: hands the lead to a waiting caller, if any is left.
  void pass_lead();

  // Fails every waiting slot with "channel closed"; later inserts fail at once. Idempotent.
  void close();

 private:
  std::mutex mutex_;
  struct Entry {
    ReplySlot* slot;
    bool waiting = false;  // may be handed the lead
  };
  std::unordered_map<uint64_t, Entry> slots_;
  bool led_ = false;
  bool closed_ = false;
};

}  // namespace kelto::client
