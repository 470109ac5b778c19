// The shared state of one connection: what its callers share with its tasks
// (the request queue, the pending-reply table, the request counter and the event channel).
// The pipe itself belongs to the tasks alone, so that it always goes away with them, inside the
// runtime, even when the runtime is destroyed before the client. Where the platform lets callers
// use the pipe beside the tasks, a caller writes its own request when the writer is idle and the
// waiting callers take turns reading the replies (see PendingReplies); there is then no reader
// task, and the pipe closes only once no caller uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/event_channel.h"
#include "client/pending_replies.h"
#include "client/pipe.h"
#include "client/reply_reader.h"
#include "client/reply_slot.h"
#include "client/request_queue.h"
#include "protocol/command.h"

namespace kelto::client {

class Channel {
 public:
  // Starts the connection's tasks on the stream's executor.
  static std::shared_ptr<Channel> start(PipeStream stream);

  // `caller_handle`: see detach_for_callers(); -1 when callers leave the pipe to the tasks.
  explicit Channel(int caller_handle);

  // Queues one request under the next id and blocks until its reply, or until the connection
  // is gone ("channel closed"). Must not be called from one of the runtime's workers.
  Outcome send(protocol::SkillCommand command, std::optional<std::string> progress_token);

  // The client is gone: refuses later requests and lets the writer end. Touches the runtime
  // only while the connection is still up, so it is safe after the runtime's destruction.
  void close_requests() { stop(); }

  // The connection is over: every waiting and every later caller fails with "channel closed".
  void stop();

  // stop(), then waits until no caller uses the pipe any more, so that it may be closed.
  void stop_and_release_pipe();

  RequestQueue& requests() { return requests_; }
  ReplyReader& reader() { return reader_; }

 private:
  void write_directly(std::string& line);
  Outcome await_reply(uint64_t id, ReplySlot& slot);
  void read_until_reply(ReplySlot& slot);

  // The pipe's handle for callers that write and read themselves; -1 where they never do.
  const int caller_handle_;
  std::atomic<uint64_t> next_request_id_{1};
  RequestQueue requests_;
  PendingReplies pending_;
  EventChannel events_;
  ReplyReader reader_;  // used by whoever leads, or by the reader task
};

}  // namespace kelto::client
