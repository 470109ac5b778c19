// The shared state of one connection: what its callers share with its writer and reader tasks
// (the request queue, the pending-reply table, the request counter and the event channel).
// The pipe itself belongs to the two tasks alone, so that it always goes away with them, inside
// the runtime, even when the runtime is destroyed before the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/event_channel.h"
#include "client/pending_replies.h"
#include "client/pipe.h"
#include "client/reply_slot.h"
#include "client/request_queue.h"
#include "protocol/command.h"

namespace kelto::client {

class Channel {
 public:
  // Starts the writer and reader tasks on the stream's executor.
  static std::shared_ptr<Channel> start(PipeStream stream);

  // Queues one request under the next id and blocks until its reply, or until the connection
  // is gone ("channel closed"). Must not be called from one of the runtime's workers.
  Outcome send(protocol::SkillCommand command, std::optional<std::string> progress_token);

  // The client is gone: refuses later requests and lets the writer end. Touches the runtime
  // only while the connection is still up, so it is safe after the runtime's destruction.
  void close_requests() { requests_.close(); }

  // The connection is over: every waiting and every later caller fails with "channel closed".
  void stop();

  RequestQueue& requests() { return requests_; }
  PendingReplies& pending() { return pending_; }
  EventChannel& events() { return events_; }

 private:
  void write_directly(QueuedRequest& queued);

  // The pipe's descriptor, for callers that write their request themselves; -1 where they never
  // do. The connection keeps it open until no such write is under way.
  int direct_fd_ = -1;
  std::atomic<uint64_t> next_request_id_{1};
  RequestQueue requests_;
  PendingReplies pending_;
  EventChannel events_;
};

}  // namespace kelto::client
