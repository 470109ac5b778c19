// The transport where two tasks on the runtime do all of the pipe's work, in the shape of a chat
// session: callers queue their request lines and wait on their reply slots; the writer drains the
// request queue onto the pipe; the reader turns incoming lines into replies for the waiting
// callers, and its end stops the transport. For pipes that only the runtime can use (overlapped
// named pipes on Windows).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/pipe.h"
#include "client/request_queue.h"
#include "client/transport.h"

namespace kelto::client {

class TaskTransport final : public Transport {
 public:
  // Starts the writer and the reader on the stream's executor. The pipe belongs to the tasks,
  // so that it goes away with them, inside the runtime, also when the runtime is destroyed
  // before the client.
  static std::shared_ptr<TaskTransport> start(PipeStream stream);

  bool write(std::string&& line) override { return requests_.push(std::move(line)); }
  Outcome await_reply(ReplySlot& slot) override { return slot.wait(); }
  // Closes the pipe on the runtime while the tasks are still there. Must not race the runtime's
  // destruction; the runtime's end stops the transport itself, through the reader's end.
  void stop() override;

 private:
  class Session;

  RequestQueue requests_;
  std::weak_ptr<Session> session_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelto::client
