/*
 * Claims a socket path for one orchestrator and turns accepted peers into connections. open takes
 * the lock, probes for a live server, clears a leftover socket, binds and spawns accept_loop on
 * the orchestrator's context. The loop and close share closed_, the acceptor and the connection
 * list, and the loop uses the listener through a plain this, so the listener must stay alive while
 * the context runs.
 */
#include "orchestrator/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/connection.h"
#include "posix/peer_credentials.h"
#include "posix/system_error_text.h"

namespace kelto::orchestrator {

namespace {

using asio::local::stream_protocol;

// A leftover socket file with no process behind it refuses the connection and a missing file fails
// too, so both count as nobody listening.
bool someone_listens(asio::io_context& context, const std::string& path) {
  stream_protocol::socket probe(context);
  std::error_code ec;
  probe.connect(stream_protocol::endpoint(path), ec);
  return !ec;
}

}  // namespace

protocol::Expected<Listener::Opened> Listener::open(Orchestrator& orchestrator,
                                                    std::string socket_path) {
  // The lock is held for the orchestrator's whole life: two orchestrators started at once cannot
  // both decide the socket is stale and remove each other's.
  const std::string lock_path = socket_path + ".lock";
  // Close-on-exec matters for the lock: a started program that inherited the descriptor would keep
  // it held after the orchestrator ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    return protocol::Error{posix::system_error_text("cannot open " + lock_path, errno)};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(lock_fd);
    if (error == EWOULDBLOCK) return Opened{};
    return protocol::Error{posix::system_error_text("cannot lock " + lock_path, error)};
  }
  // From here the listener owns lock_fd, so every early return closes it through the destructor.
  // That leaves a live server's socket file alone, because close unlinks only when the acceptor is
  // open.
  auto listener = std::make_unique<Listener>(orchestrator, socket_path, lock_fd);
  if (someone_listens(orchestrator.context(), socket_path)) return Opened{};
  // The lock file also keeps the last terminal id handed out, for the next orchestrator.
  const int id_fd = ::fcntl(lock_fd, F_DUPFD_CLOEXEC, 0);
  // The duplicate shares the open file and therefore its lock, which closing lock_fd alone does
  // not release.
  if (id_fd >= 0) orchestrator.sessions().continue_ids(IdRecord(id_fd));

  struct stat info {};
  // lstat judges a symbolic link itself, so a link is refused as not a socket rather than
  // followed.
  if (::lstat(socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return protocol::Error{socket_path + " exists and is not a socket; not replacing it"};
    }
    if (::unlink(socket_path.c_str()) != 0) {
      return protocol::Error{
          posix::system_error_text("cannot remove the stale socket " + socket_path, errno)};
    }
  }

  // Each step runs only while ec is clear, so the message below names the first failure.
  std::error_code ec;
  auto& acceptor = listener->acceptor_;
  acceptor.open(stream_protocol(), ec);
  if (!ec) {
    // Created 0600 from the start, so no other user can ever connect in between.
    const mode_t old_mask = ::umask(0177);
    // bind creates the file with mode 0777 less the mask: 0777 & ~0177 = 0600. The mask is
    // process-wide, hence restored at once.
    acceptor.bind(stream_protocol::endpoint(socket_path), ec);
    ::umask(old_mask);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return protocol::Error{"cannot listen on " + socket_path + ": " + ec.message()};
  ::chmod(socket_path.c_str(), 0600);

  asio::co_spawn(orchestrator.context(), listener->accept_loop(), asio::detached);
  return Opened{std::move(listener)};
}

Listener::Listener(Orchestrator& orchestrator, std::string path, int lock_fd)
    : orchestrator_(orchestrator),
      path_(std::move(path)),
      lock_fd_(lock_fd),
      acceptor_(orchestrator.context()) {}

// The lock goes last, after the socket file is removed; otherwise a successor could bind and then
// lose its new socket to this unlink.
Listener::~Listener() {
  close();
  ::close(lock_fd_);
}

asio::awaitable<void> Listener::accept_loop() {
  while (!closed_) {
    std::error_code ec;
    stream_protocol::socket socket(orchestrator_.context());
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // close may have run while the accept was suspended.
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors or the like: keep serving the connections we have and try again
      // shortly rather than spinning.
      asio::steady_timer pause(orchestrator_.context(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!posix::peer_has_uid(socket.native_handle(), ::geteuid()))
      continue;  // closed as it goes out of scope
    auto connection = std::make_shared<Connection>(orchestrator_, std::move(socket));
    // Drops entries of connections already gone, so the list does not grow with every client ever
    // served.
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    connections_.push_back(connection);
    // Counted before start, so the callback's decrement cannot take the unsigned count below zero.
    ++open_connections_;
    connection->start([this] {
      --open_connections_;
      connections_changed_.notify();
    });
  }
}

// Safe to repeat: the destructor calls it again after an explicit close. open_connections_ is not
// reset here; it falls as each connection's callback runs, which is what a shutdown waits for.
void Listener::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  if (acceptor_.is_open()) {
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->close_after_replies();
  }
  connections_.clear();
}

}  // namespace kelto::orchestrator
