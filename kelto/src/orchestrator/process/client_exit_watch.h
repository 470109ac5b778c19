// Terminals that close when the client process that asked for it ends (ScreenControl
// close-with-client). The process is the peer of the request's connection, watched through a
// pidfd, so a reconnect from the same process keeps its terminals and a reused pid is never
// mistaken for it.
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

class ClientExitWatch {
 public:
  // Terminals are closed as ScreenClose closes them, with `grace` between SIGHUP and SIGKILL.
  ClientExitWatch(asio::io_context& context, Sessions& sessions, Clock::duration grace);

  // Closes `terminal` once process `client` has ended. Fails when the process cannot be watched
  // (unknown, or already gone).
  protocol::Expected<bool> close_with(pid_t client, uint32_t terminal);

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

// The process id of the peer of a connected Unix socket, 0 when the kernel cannot tell (a peer
// in another pid namespace).
pid_t peer_pid(int socket_fd);

}  // namespace kelto::orchestrator
