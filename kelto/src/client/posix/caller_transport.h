// The transport where the callers use the pipe themselves: a blocking Unix socket kept out of the
// runtime's reactor, which would otherwise wake a worker for every reply the callers read. Each
// caller writes its own request line, one caller at a time, and the waiting callers take turns
// reading the replies for everyone (see PendingReplies). A lone caller thus writes and reads on
// its own thread, two thread hand-offs fewer per request than through a writer and a reader task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/pipe.h"
#include "client/transport.h"

namespace kelto::client {

class CallerTransport final : public Transport {
 public:
  // Takes the pipe out of `stream`, or nullptr when it cannot. The runtime holds the transport
  // in a task that only waits, so that the connection still ends with the runtime.
  static std::shared_ptr<CallerTransport> start(PipeStream& stream);

  // `handle`: a connected stream socket in blocking mode, closed with the transport.
  explicit CallerTransport(int handle) : handle_(handle) {}
  ~CallerTransport() override;

  bool write(std::string&& line) override;
  void await_reply(uint64_t id, ReplySlot& slot) override;
  // Also shuts the socket down, which wakes every caller blocked on it and tells the
  // orchestrator at once; the handle itself is closed with the transport.
  void stop() override;

 private:
  void await_room();
  void read_once();

  const int handle_;
  std::mutex writing_;  // one line at a time, so that lines never interleave
};

}  // namespace kelto::client
