#include "client/posix/orchestrator_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "posix/peer_credentials.h"
#include "posix/runtime_dir.h"

namespace kelto::client {
namespace {

SocketAttempt nobody_answered() {
  return SocketAttempt{};
}

}  // namespace

protocol::Expected<SocketAttempt> connect_orchestrator_socket() {
  protocol::Expected<std::string> path = kelto::posix::socket_path();
  if (!path) return std::move(path).take_error();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);  // length checked by socket_path

  // Non-blocking while connecting, so that a listener whose backlog is full counts as a failed
  // attempt (like a busy pipe) instead of blocking; close-on-exec, so that the started
  // orchestrator and any other child never inherit the connection.
  kelto::posix::FileDescriptor socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return nobody_answered();
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return SocketAttempt{.socket = std::nullopt, .busy = errno == EAGAIN};
  }
  // Its terminals' input and output would go to a stranger: no later attempt will do better.
  if (!kelto::posix::peer_has_uid(socket.get(), ::geteuid())) {
    return protocol::Error{"the server on " + *path + " runs as another user; not using it"};
  }
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return nobody_answered();
  return SocketAttempt{.socket = std::move(socket)};
}

}  // namespace kelto::client
