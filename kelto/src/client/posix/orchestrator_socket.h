// One attempt to connect to the orchestrator's socket in the user's runtime directory, with the
// check that the server there runs as this user. Shared by the client and the command line.
#pragma once

#include <optional>

#include "posix/file_descriptor.h"
#include "protocol/expected.h"

namespace kelto::client {

// The connected socket, blocking and close-on-exec. Nothing when this attempt found nobody (no
// socket, nothing listening, a backlog that is full) and a later one may succeed; an error, with
// the reason, when no attempt can: the runtime directory is refused, or the server on the socket
// runs as another user.
protocol::Expected<std::optional<kelto::posix::FileDescriptor>> connect_orchestrator_socket();

}  // namespace kelto::client
