// The slot through which a caller gets its reply, and the failure every caller gets once the
// connection is gone.
#pragma once

#include "client/one_shot.h"
#include "protocol/expected.h"
#include "protocol/result.h"

namespace kelto::client {

using Outcome = protocol::Expected<protocol::CommandResult>;
using ReplySlot = OneShot<Outcome>;

inline constexpr const char* kChannelClosed = "channel closed";

inline void fail_channel_closed(ReplySlot& slot) {
  slot.complete(protocol::Error{kChannelClosed});
}

}  // namespace kelto::client
