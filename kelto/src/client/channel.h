// One connection as its callers see it: each request goes out as one line under the next request
// id, and its caller waits for the reply that carries that id. How the lines reach the pipe and
// the replies come back is the transport's business (transport.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/reply_slot.h"
#include "client/transport.h"
#include "protocol/command.h"

namespace kelto::client {

class Channel {
 public:
  explicit Channel(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  // The client is gone: the connection ends, and a caller still waiting fails.
  ~Channel() { transport_->stop(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends one request under the next id and blocks until its reply, or until the connection
  // is gone ("channel closed"). Must not be called from one of the runtime's workers.
  Outcome send(protocol::SkillCommand command, std::optional<std::string> progress_token);

 private:
  std::atomic<uint64_t> next_request_id_{1};
  std::shared_ptr<Transport> transport_;
};

}  // namespace kelto::client
