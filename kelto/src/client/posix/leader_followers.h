// Leader/followers: how the callers of one caller-run connection take turns reading its pipe. At
// most one caller at a time, the leader, reads for everyone (delivering the other callers'
// replies on the way) until its own reply is in, then hands the lead to a follower, a caller still
// waiting for its reply, or drops it when nobody waits. A lone caller thus writes its request and
// reads its reply on its own thread, and no reply ever has to cross from a reader thread to its
// caller. Only a caller whose request has been written follows, so the lead never goes to one that
// is still writing (which may wait for an orchestrator that waits for its replies to be read);
// such a writer reads only while nobody leads (try_lead). Taking and handing over the lead share
// one lock, so no waiting caller is ever left without a reader.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "client/reply_slot.h"

namespace kelto::client {

class LeaderFollowers {
 public:
  enum class Turn { kReplied, kLead };

  LeaderFollowers() { followers_.reserve(64); }
  LeaderFollowers(const LeaderFollowers&) = delete;
  LeaderFollowers& operator=(const LeaderFollowers&) = delete;

  // The caller of `slot`, whose request is written, waits: kReplied once its outcome is in;
  // kLead when it leads, at once or handed over while it followed. A leader reads until its own
  // outcome is in, then calls pass_lead().
  Turn await(ReplySlot& slot);

  // For a caller that is still writing: takes the lead when nobody has it. Pass it on with
  // pass_lead().
  bool try_lead();

  // The leader is done: hands the lead to a follower, if one is left.
  void pass_lead();

 private:
  struct Follower {
    ReplySlot& slot;
    std::atomic<bool> lead{false};  // read under the slot's lock, in its wait_unless()
  };

  std::mutex mutex_;
  bool led_ = false;
  std::vector<Follower*> followers_;
};

}  // namespace kelto::client
