// How one connection's request lines reach the pipe and its replies come back to the callers.
// The platform seam picks one of two designs (start_transport in pipe.h): callers that write
// their own requests and take turns reading the replies (posix/caller_transport.h), or a writer
// and a reader task on the runtime (task_transport.h). Either way the transport holds the
// pending-reply table, and its stop() fails every waiting and every later caller with
// "channel closed".
#pragma once

#include <cstdint>
#include <string>

#include "client/event_channel.h"
#include "client/pending_replies.h"
#include "client/reply_reader.h"
#include "client/reply_slot.h"

namespace kelto::client {

class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The table a caller enters its reply slot in before its request is written, so that no reply
  // can beat it.
  PendingReplies& pending() { return pending_; }

  // Sends one encoded request line, line feed included; false when it is refused because the
  // transport has stopped. A line the pipe refuses is dropped: a broken pipe shows up as the end
  // of the replies.
  virtual bool write(std::string&& line) = 0;

  // Blocks until `slot`, entered under `id`, has its outcome.
  virtual void await_reply(uint64_t id, ReplySlot& slot) = 0;

  // The connection is over: every waiting and every later caller fails with "channel closed".
  // Idempotent; safe from any thread, also once the runtime is gone.
  virtual void stop() = 0;

 protected:
  PendingReplies pending_;
  EventChannel events_;
  ReplyReader reader_{pending_, events_};  // fed by whoever reads the pipe, one at a time
};

}  // namespace kelto::client
