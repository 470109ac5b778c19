// Terminals that close when the client process that asked for it ends (ScreenControl
// close-with-client). The process is the one that opened the request's connection, held through
// a pidfd from the moment it connected, so a reconnect from the same process keeps its terminals
// and a pid reused after it ended is never mistaken for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "orchestrator/deadline.h"
#include "orchestrator/sessions.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

// The process that opened a connection. Its pidfd comes from the socket itself where the kernel
// gives one (SO_PEERPIDFD), so it is the very process that connected; elsewhere it is opened by
// the pid at once on connecting.
class PeerProcess {
 public:
  static std::shared_ptr<const PeerProcess> of_socket(int socket_fd);

  PeerProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // 0 when the kernel cannot tell (a peer in another pid namespace).
  pid_t pid() const { return pid_; }
  // -1 when the process could not be held (unknown, or gone before it was accepted).
  int pidfd() const { return pidfd_; }
  bool ended() const;

 private:
  pid_t pid_;
  int pidfd_;
};

class ClientExitWatch {
 public:
  // Terminals are closed as ScreenClose closes them, with `grace` between SIGHUP and SIGKILL.
  ClientExitWatch(asio::io_context& context, Sessions& sessions, Clock::duration grace);

  // Closes `terminal` once process `client` has ended. Fails when the process cannot be watched
  // (unknown, or already gone).
  protocol::Expected<bool> close_with(const PeerProcess& client, uint32_t terminal);

  // Stops watching; nothing more is closed.
  void stop();

 private:
  struct Client {
    asio::posix::stream_descriptor pidfd;
    std::vector<uint32_t> terminals;
  };

  void wait(pid_t pid, const std::shared_ptr<Client>& client);
  void client_ended(Client& client);

  asio::io_context& context_;
  Sessions& sessions_;
  Clock::duration grace_;
  std::unordered_map<pid_t, std::shared_ptr<Client>> clients_;
};

}  // namespace kelto::orchestrator
