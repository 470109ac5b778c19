// The transport where the callers use the pipe themselves: a blocking Unix socket kept out of the
// runtime's reactor, which would otherwise wake a worker for every reply the callers read. One
// caller at a time writes: its own request line, then, in one gathered write each time, whatever
// lines other callers left meanwhile. The waiting callers take turns reading the replies for
// everyone (see PendingReplies). A lone caller thus writes and reads on its own thread, two thread
// hand-offs fewer per request than through a writer and a reader task, and callers that come at
// once still share their system calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/pipe.h"
#include "client/transport.h"

namespace kelto::client {

class CallerTransport final : public Transport {
 public:
  // Takes the pipe out of `stream`, or nullptr when it cannot. The runtime holds the transport
  // in a task that only waits, so that the connection still ends with the runtime.
  static std::shared_ptr<CallerTransport> start(PipeStream& stream);

  // `handle`: a connected stream socket in blocking mode, closed with the transport.
  explicit CallerTransport(int handle);
  ~CallerTransport() override;

  // Blocks while kBacklog lines wait for the caller that writes.
  bool write(std::string&& line) override;
  void await_reply(uint64_t id, ReplySlot& slot) override;
  // Also shuts the socket down, which wakes every caller blocked on it and tells the
  // orchestrator at once; the handle itself is closed with the transport.
  void stop() override;

 private:
  static constexpr std::size_t kBacklog = 32;

  void send_all(std::span<const std::string> lines);
  void await_room();
  void read_once();

  const int handle_;
  std::mutex lines_mutex_;
  std::condition_variable room_;
  bool writing_ = false;              // a caller is writing, so lines never interleave
  std::vector<std::string> backlog_;  // lines left for the writing caller, oldest first
  std::vector<std::string> sending_;  // the writing caller's batch taken from the backlog
};

}  // namespace kelto::client
