#include "orchestrator/process/client_exit_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelto::orchestrator {

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The pidfd of the process that connected, from the socket: no pid is looked up, so none can
// have been reused. -1 where the kernel does not give one.
int peer_pidfd(int socket_fd) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return -1;
  return pidfd;
}

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
  pollfd state{pidfd, POLLIN, 0};
  return ::poll(&state, 1, 0) > 0;
}

pid_t peer_pid(int socket_fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

}  // namespace

std::shared_ptr<const PeerProcess> PeerProcess::of_socket(int socket_fd) {
  const pid_t pid = peer_pid(socket_fd);
  if (pid <= 0) return std::make_shared<const PeerProcess>(0, -1);
  int pidfd = peer_pidfd(socket_fd);
  if (pidfd < 0 && errno == ENOPROTOOPT) {
    // An older kernel: the pid is held as the connection is accepted. Only a peer that ended,
    // and whose pid went to another process, between connecting and being accepted is taken
    // for that other process.
    pidfd = open_pidfd(pid);
  }
  return std::make_shared<const PeerProcess>(pid, pidfd);
}

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::ended() const {
  return pidfd_ < 0 || has_ended(pidfd_);
}

ClientExitWatch::ClientExitWatch(asio::io_context& context, Sessions& sessions,
                                 Clock::duration grace)
    : context_(context), sessions_(sessions), grace_(grace) {}

protocol::Expected<bool> ClientExitWatch::close_with(const PeerProcess& client, uint32_t terminal) {
  const pid_t pid = client.pid();
  if (pid <= 0) {
    return protocol::Error{"cannot tell which process this connection belongs to"};
  }
  // The process that opened the connection is the client, also when a child of it that shares
  // the socket sends this: once that process has ended there is nobody left to close with.
  if (client.ended()) {
    return protocol::Error{"cannot watch the client's process " + std::to_string(pid) +
                           ": the process that opened this connection has exited"};
  }
  auto it = clients_.find(pid);
  // The pid of an ended client may already belong to another process: that one starts afresh.
  if (it != clients_.end() && has_ended(it->second->pidfd.native_handle())) {
    auto ended = std::move(it->second);
    clients_.erase(it);
    client_ended(*ended);
    it = clients_.end();
  }
  if (it == clients_.end()) {
    const int fd = ::fcntl(client.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return protocol::Error{"cannot watch the client's process " + std::to_string(pid) + ": " +
                             std::strerror(errno)};
    }
    auto watched =
        std::make_shared<Client>(Client{asio::posix::stream_descriptor(context_, fd), {}});
    it = clients_.emplace(pid, watched).first;
    wait(pid, watched);
  }
  // Terminals closed meanwhile are forgotten, so the list never outgrows the open terminals.
  auto& terminals = it->second->terminals;
  std::erase_if(terminals, [this](uint32_t id) { return sessions_.find(id) == nullptr; });
  if (std::find(terminals.begin(), terminals.end(), terminal) == terminals.end()) {
    terminals.push_back(terminal);
  }
  return true;
}

void ClientExitWatch::wait(pid_t pid, const std::shared_ptr<Client>& client) {
  client->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                           [this, pid, client](std::error_code ec) {
                             if (ec) return;
                             auto it = clients_.find(pid);
                             if (it != clients_.end() && it->second == client) clients_.erase(it);
                             client_ended(*client);
                           });
}

void ClientExitWatch::client_ended(Client& client) {
  for (uint32_t id : client.terminals) {
    if (auto session = sessions_.remove(id)) session->close(grace_);
  }
  client.terminals.clear();
  std::error_code ignored;
  client.pidfd.close(ignored);
}

void ClientExitWatch::stop() {
  for (auto& [pid, client] : clients_) {
    std::error_code ignored;
    client->pidfd.close(ignored);
  }
  clients_.clear();
}

}  // namespace kelto::orchestrator
