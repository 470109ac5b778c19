// One attempt to connect to the orchestrator's socket in the user's runtime directory, with the
// check that the server there runs as this user. Shared by the client and the command line.
#pragma once

#include <optional>

#include "posix/file_descriptor.h"
#include "protocol/expected.h"

namespace kelto::client {

// One attempt's outcome: the connected socket, blocking and close-on-exec, or nothing when this
// attempt got no connection and a later one may.
struct SocketAttempt {
  std::optional<kelto::posix::FileDescriptor> socket;
  // Without a socket: a server listens there but its backlog is full, so it is running, only
  // busy; otherwise there is no socket or nothing listens on it.
  bool busy = false;
};

// An error, with the reason, when no attempt can succeed: the runtime directory is refused, or
// the server on the socket runs as another user.
protocol::Expected<SocketAttempt> connect_orchestrator_socket();

}  // namespace kelto::client
