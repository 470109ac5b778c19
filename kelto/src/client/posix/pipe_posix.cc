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
  protocol::Expected<SocketAttempt> attempt = connect_orchestrator_socket();
  if (!attempt) return PipeAttempt{nullptr, attempt.error()};
  if (!attempt->socket) return PipeAttempt{};  // busy or not there yet: both are retried
  return PipeAttempt{std::make_shared<CallerTransport>(std::move(*attempt->socket)), std::nullopt};
}

}  // namespace kelto::client
