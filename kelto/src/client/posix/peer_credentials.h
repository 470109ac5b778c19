// Who is at the other end of a Unix socket: the orchestrator must run as the same user as the
// client, or the client would hand its terminals' input and output to a stranger.
#pragma once

#include <sys/types.h>

namespace kelto::client::posix {

// True when the peer of the connected Unix stream socket `fd` runs as `uid`. False when it does
// not, or when the kernel cannot tell.
bool peer_has_uid(int fd, uid_t uid);

}  // namespace kelto::client::posix
