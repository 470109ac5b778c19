// The transport where two tasks on the runtime do all of the pipe's work, in the shape of a chat
// session: callers queue their request lines and wait on their reply slots; the writer drains the
// request queue onto the pipe; the reader turns incoming lines into replies for the waiting
// callers, and its end stops the transport. For pipes that only the runtime can use (overlapped
// named pipes on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/pipe.h"
#include "client/request_queue.h"
#include "client/transport.h"

namespace kelto::client {

class TaskTransport final : public Transport {
 public:
  // Starts the writer and the reader on the stream's executor. The pipe belongs to the tasks
  // alone, so that it goes away with them, inside the runtime, even when the runtime is destroyed
  // before the client.
  static std::shared_ptr<TaskTransport> start(PipeStream stream);

  bool write(std::string&& line) override { return requests_.push(std::move(line)); }
  void await_reply(uint64_t, ReplySlot& slot) override { slot.wait(); }
  // Touches the runtime only while the writer is parked on the queue, which the runtime's end
  // rules out (the reader's end stops the transport first).
  void stop() override;

 private:
  class Session;

  RequestQueue requests_;
};

}  // namespace kelto::client
