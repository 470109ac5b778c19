// The most one request may build: a reply beyond this is refused with "reply too large", so that
// a small request (a batch of many lists, a long history read) cannot make the orchestrator build
// replies out of all proportion to it. The same size is the cap on a connection's unread replies.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/result.h"

namespace kelto::orchestrator {

inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// About how many bytes the result takes on the wire: its text and a little for each member,
// without encoding it. Never far below the encoded size for text without control characters.
size_t estimated_reply_bytes(const protocol::CommandResult& result);

// "reply too large: <what> takes more than the limit of 67108864 bytes (64 MiB)"
std::string reply_too_large(const std::string& what);

}  // namespace kelto::orchestrator
