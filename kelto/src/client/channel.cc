#include "client/channel.h"

#include <exception>
#include <utility>

#include "protocol/encode.h"

namespace kelto::client {

Outcome Channel::send(protocol::SkillCommand command, std::optional<std::string> progress_token) {
  const uint64_t id = next_request_id_.fetch_add(1);
  std::string line;
  try {
    line = protocol::encode_request(
        protocol::CommandRequest{id, std::move(progress_token), std::move(command)});
    line.push_back('\n');
  } catch (const std::exception& error) {
    return protocol::Error{std::string("cannot send request: ") + error.what()};
  }
  ReplySlot reply;
  PendingReplies& pending = transport_->pending();
  // The entry goes in before anything is written, so no reply can beat it.
  if (!pending.insert(id, reply)) return protocol::Error{kChannelClosed};
  if (!transport_->write(std::move(line)) && pending.take(id) != nullptr) {
    fail_channel_closed(reply);
  }
  return transport_->await_reply(reply);
}

}  // namespace kelto::client
