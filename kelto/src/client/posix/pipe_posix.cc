// The orchestrator's pipe on POSIX: a Unix stream socket in the user's runtime directory, used by
// its callers themselves.
#include <memory>
#include <optional>
#include <utility>

#include "client/pipe.h"
#include "client/posix/caller_transport.h"
#include "client/posix/orchestrator_socket.h"

namespace kelto::client {

PipeAttempt open_transport(Runtime&) {
  protocol::Expected<std::optional<kelto::posix::FileDescriptor>> socket =
      connect_orchestrator_socket();
  if (!socket) return PipeAttempt{nullptr, socket.error()};
  if (!*socket) return PipeAttempt{};
  return PipeAttempt{std::make_shared<CallerTransport>(std::move(**socket)), std::nullopt};
}

}  // namespace kelto::client
