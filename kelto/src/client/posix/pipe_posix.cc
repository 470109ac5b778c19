// The orchestrator's pipe on POSIX: a Unix stream socket in the user's runtime directory.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "client/pipe.h"
#include "client/posix/caller_transport.h"
#include "client/task_transport.h"
#include "posix/file_descriptor.h"
#include "posix/peer_credentials.h"
#include "posix/runtime_dir.h"

namespace kelto::client {
std::optional<std::string> pipe_unavailable_reason() {
  protocol::Expected<std::string> path = kelto::posix::socket_path();
  if (path) return std::nullopt;
  return path.error();
}

std::optional<PipeStream> open_pipe(asio::io_context& context) {
  protocol::Expected<std::string> path = kelto::posix::socket_path();
  if (!path) return std::nullopt;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);

  // Non-blocking, so that a listener whose backlog is full counts as a failed attempt (like a
  // busy pipe) instead of blocking the connect; close-on-exec, so that the started
  // orchestrator and any other child never inherit the connection.
  kelto::posix::FileDescriptor socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::nullopt;
  }
  if (!kelto::posix::peer_has_uid(socket.get(), ::geteuid())) return std::nullopt;

  PipeStream stream(context);
  asio::error_code error;
  stream.assign(asio::local::stream_protocol(), socket.get(), error);
  if (error) return std::nullopt;
  socket.release();
  // Marks the descriptor non-blocking in the stream's own state too, so that neither task's
  // first operation writes that state while the other task uses the stream.
  stream.non_blocking(true, error);
  if (error) return std::nullopt;
  return stream;
}

std::shared_ptr<Transport> start_transport(PipeStream stream) {
  if (std::shared_ptr<CallerTransport> callers = CallerTransport::start(stream)) return callers;
  // The pipe cannot leave the runtime's reactor: the runtime's tasks use it instead.
  return TaskTransport::start(std::move(stream));
}

}  // namespace kelto::client
