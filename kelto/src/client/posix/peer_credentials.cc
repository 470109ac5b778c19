/*
 * Asks the kernel for the peer's credentials and compares its user id, answering false on any
 * failure.
 */
#include "client/posix/peer_credentials.h"

#include <sys/socket.h>

namespace kelto::client::posix {

bool peer_has_uid(int fd, uid_t uid) {
  struct ucred peer {};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof(peer) && peer.uid == uid;
}

}  // namespace kelto::client::posix
