// How one connection's request lines reach the pipe and its replies come back to the callers.
// Each platform's seam (pipe.h) starts the design that suits its pipe: callers that write their
// own requests and take turns reading the replies (posix/caller_transport.h), or a writer and a
// reader task on the runtime (task_transport.h). Either way the transport holds the
// pending-reply table, and its stop() closes the pipe and fails every waiting and every later
// caller with "channel closed".
#pragma once

#include <string>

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

  // Blocks until `slot`, entered in pending(), has its outcome, and returns it.
  virtual Outcome await_reply(ReplySlot& slot) = 0;

  // The connection is over: closes the pipe, and every waiting and every later caller fails with
  // "channel closed". Idempotent; safe from any thread.
  virtual void stop() = 0;

 protected:
  PendingReplies pending_;
  ReplyReader reader_{pending_};  // fed by whoever reads the pipe, one at a time
};

}  // namespace kelto::client
