// The orchestrator's pipe on POSIX: a Unix stream socket in the user's runtime directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client/pipe.h"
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

int detach_for_callers(PipeStream& stream) {
  asio::error_code error;
  const int handle = stream.release(error);
  if (error) return -1;
  // Blocking from here on: a leading caller then waits for its reply inside one read, and every
  // write passes MSG_DONTWAIT itself.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  return handle;
}

void close_handle(int handle) {
  if (handle >= 0) ::close(handle);
}

asio::awaitable<void> wait_writable(asio::any_io_executor executor, int handle) {
  // The pipe is watched by the reactor only for this wait, through a duplicate handle.
  const int watched = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  asio::error_code error;
  if (watched >= 0) {
    asio::posix::stream_descriptor writable(executor);
    writable.assign(watched, error);
    if (!error) {
      co_await writable.async_wait(asio::posix::stream_descriptor::wait_write,
                                   asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    ::close(watched);
  }
  // Out of descriptors: try again shortly rather than spin.
  asio::steady_timer pause(executor, std::chrono::milliseconds(1));
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
}

std::size_t write_without_blocking(int handle, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t sent =
        ::send(handle, bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return bytes.size();
    }
  }
  return written;
}

std::size_t read_blocking(int handle, asio::mutable_buffer room) {
  for (;;) {
    const ssize_t received = ::recv(handle, room.data(), room.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Still non-blocking after all: wait the other way.
      pollfd readable{handle, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      return 0;
    }
  }
}

void interrupt_reads(int handle) {
  // A shut-down socket reads as end of stream, and the shutdown wakes a reader blocked in poll.
  ::shutdown(handle, SHUT_RDWR);
}

}  // namespace kelto::client
