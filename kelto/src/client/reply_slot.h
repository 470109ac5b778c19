// The one-shot slot through which a caller gets its reply, and the failure every caller gets once
// the connection is gone.
//
// Besides the reply, a waiting caller may be handed the lead: the duty to read the pipe for every
// caller until its own reply is in (see PendingReplies). The waiter may destroy the slot as soon
// as wait() returns: the completing thread notifies under the lock, so it is done with the slot
// before the waiter can see the value. A mutex and a condition variable rather than an atomic
// wait: GCC 12's atomic wait on Windows can lose a wake-up that lands between check and sleep.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "protocol/expected.h"
#include "protocol/result.h"

namespace kelto::client {

using Outcome = protocol::Expected<protocol::CommandResult>;

inline constexpr const char* kChannelClosed = "channel closed";

class ReplySlot {
 public:
  enum class Wake { kReply, kLead };

  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Called at most once.
  void complete(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
    ready_.notify_one();
  }

  // Called at most once, while the slot is still waiting for its reply.
  void hand_lead() {
    std::lock_guard lock(mutex_);
    lead_ = true;
    ready_.notify_one();
  }

  // Blocks until the reply is in or the lead has been handed over. kLead whenever the lead was
  // handed over, even if the reply came too: the lead must then be passed on.
  Wake wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return lead_ || outcome_.has_value(); });
    return lead_ ? Wake::kLead : Wake::kReply;
  }

  bool has_reply() {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }

  // After the reply is in.
  Outcome take() {
    std::lock_guard lock(mutex_);
    return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Outcome> outcome_;
  bool lead_ = false;
};

inline void fail_channel_closed(ReplySlot& slot) {
  slot.complete(protocol::Error{kChannelClosed});
}

}  // namespace kelto::client
