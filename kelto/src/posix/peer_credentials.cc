/*
 * Asks the kernel for the credentials of a socket's peer. A failed or short answer becomes
 * nullopt, which callers see as a uid mismatch or as pid 0.
 */
#include "posix/peer_credentials.h"

#include <sys/socket.h>

#include <optional>

namespace kelto::posix {
namespace {

std::optional<ucred> peer_of(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  if (size != sizeof(peer)) return std::nullopt;
  return peer;
}

}  // namespace

bool peer_has_uid(int fd, uid_t uid) {
  const std::optional<ucred> peer = peer_of(fd);
  return peer && peer->uid == uid;
}

pid_t peer_pid(int fd) {
  const std::optional<ucred> peer = peer_of(fd);
  return peer ? peer->pid : 0;
}

}  // namespace kelto::posix
