#include "orchestrator/process/client_exit_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelto::orchestrator {

namespace {

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
  pollfd state{pidfd, POLLIN, 0};
  return ::poll(&state, 1, 0) > 0;
}

}  // namespace

pid_t peer_pid(int socket_fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

ClientExitWatch::ClientExitWatch(asio::io_context& context, Sessions& sessions,
                                 Clock::duration grace)
    : context_(context), sessions_(sessions), grace_(grace) {}

protocol::Expected<bool> ClientExitWatch::close_with(pid_t pid, uint32_t terminal) {
  if (pid <= 0) {
    return protocol::Error{"cannot tell which process this connection belongs to"};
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
    const int fd = open_pidfd(pid);
    if (fd < 0) {
      return protocol::Error{"cannot watch the client's process " + std::to_string(pid) + ": " +
                             std::strerror(errno)};
    }
    auto client =
        std::make_shared<Client>(Client{asio::posix::stream_descriptor(context_, fd), {}});
    it = clients_.emplace(pid, client).first;
    wait(pid, client);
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
