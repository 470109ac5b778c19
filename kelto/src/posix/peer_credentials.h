// Who is at the other end of a Unix socket: the orchestrator and its clients must run as the
// same user, or one would hand its terminals' input and output to a stranger.
#pragma once

#include <sys/types.h>

namespace kelto::posix {

// True when the peer of the connected Unix stream socket `fd` runs as `uid`. False when it does
// not, or when the kernel cannot tell.
bool peer_has_uid(int fd, uid_t uid);

// The process id of the peer of the connected Unix stream socket `fd`; 0 when the kernel cannot
// tell.
pid_t peer_pid(int fd);

}  // namespace kelto::posix
