// The transport where the callers use the pipe themselves: a blocking Unix socket that no runtime
// watches, so a connection costs no thread, and no reply has to wake one. One caller at a time
// writes: its own request line, then, in one gathered write each time, whatever lines other
// callers left meanwhile. The waiting callers take turns reading the replies for everyone
// (leader_followers.h). A lone caller thus writes and reads on its own thread, two thread
// hand-offs fewer per request than through a writer and a reader task, and callers that come at
// once still share their system calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/posix/leader_followers.h"
#include "client/transport.h"
#include "posix/file_descriptor.h"

namespace kelto::client {

class CallerTransport final : public Transport {
 public:
  // `socket`: a connected stream socket in blocking mode.
  explicit CallerTransport(kelto::posix::FileDescriptor socket);

  // Blocks while kBacklog lines wait for the caller that writes.
  bool write(std::string&& line) override;
  Outcome await_reply(ReplySlot& slot) override;
  // Shuts the socket down, which tells the orchestrator at once and wakes every caller blocked
  // on it. The descriptor itself is closed with the transport, once no caller can be using it.
  void stop() override;

 private:
  static constexpr std::size_t kBacklog = 32;

  void send_all(std::span<const std::string> lines);
  void await_room();
  void read_once();

  const kelto::posix::FileDescriptor socket_;
  LeaderFollowers turns_;
  std::mutex lines_mutex_;
  std::condition_variable room_;
  bool writing_ = false;              // a caller is writing, so lines never interleave
  std::vector<std::string> backlog_;  // lines left for the writing caller, oldest first
  std::vector<std::string> sending_;  // the writing caller's batch taken from the backlog
};

}  // namespace kelto::client
