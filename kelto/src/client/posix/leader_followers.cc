#include "client/posix/leader_followers.h"

#include <algorithm>

namespace kelto::client {

LeaderFollowers::Turn LeaderFollowers::await(ReplySlot& slot) {
  Follower self{slot};
  {
    std::lock_guard lock(mutex_);
    if (slot.ready()) return Turn::kReplied;
    if (!led_) {
      led_ = true;
      return Turn::kLead;
    }
    followers_.push_back(&self);
  }
  slot.wait_unless([&self] { return self.lead.load(); });
  std::lock_guard lock(mutex_);
  // Handed the lead, the follower is off the list already, even when its reply came too.
  if (self.lead.load()) return Turn::kLead;
  followers_.erase(std::find(followers_.begin(), followers_.end(), &self));
  return Turn::kReplied;
}

bool LeaderFollowers::try_lead() {
  std::lock_guard lock(mutex_);
  if (led_) return false;
  led_ = true;
  return true;
}

void LeaderFollowers::pass_lead() {
  std::lock_guard lock(mutex_);
  // Any follower will do: whoever reads, every reply reaches its own caller.
  if (followers_.empty()) {
    led_ = false;
    return;
  }
  Follower* next = followers_.back();
  followers_.pop_back();
  next->lead.store(true);
  next->slot.interrupt();
}

}  // namespace kelto::client
