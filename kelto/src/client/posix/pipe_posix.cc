// The orchestrator's pipe on POSIX: a Unix stream socket in the user's runtime directory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/pipe.h"
#include "client/posix/peer_credentials.h"
#include "client/posix/runtime_dir.h"

namespace kelto::client {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::optional<PipeStream> open_pipe(asio::io_context& context) {
  protocol::Expected<std::string> path = posix::socket_path();
  if (!path) return std::nullopt;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);

  // Non-blocking, so that a listener whose backlog is full counts as a failed attempt (like a
  // busy pipe) instead of blocking the connect; close-on-exec, so that the started
  // orchestrator and any other child never inherit the connection.
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::nullopt;
  }
  if (!posix::peer_has_uid(socket.get(), ::geteuid())) return std::nullopt;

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

int direct_write_handle(PipeStream& stream) {
  return stream.native_handle();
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

}  // namespace kelto::client
