// The orchestrator's Unix socket: one live orchestrator per socket path, only peers of our own
// user, one Connection per accepted peer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "orchestrator/notifier.h"
#include "orchestrator/orchestrator.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

class Connection;

class Listener {
 public:
  struct Opened {
    std::unique_ptr<Listener> listener;  // null when another orchestrator serves the path
  };

  // Takes the path's lock file, replaces a stale socket file, binds (socket mode 0600) and starts
  // accepting. A live orchestrator on the path is not an error: `listener` is then null.
  static protocol::Expected<Opened> open(Orchestrator& orchestrator, std::string socket_path);

  // Stops accepting, removes the socket file and ends every connection once its replies are
  // written.
  void close();

  // Connections whose socket is still open; `connections_changed` is notified when one closes.
  size_t open_connections() const { return open_connections_; }
  Notifier& connections_changed() { return connections_changed_; }

  ~Listener();
  Listener(Orchestrator& orchestrator, std::string path, int lock_fd);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  asio::awaitable<void> accept_loop();

  Orchestrator& orchestrator_;
  std::string path_;
  int lock_fd_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::vector<std::weak_ptr<Connection>> connections_;
  size_t open_connections_ = 0;
  Notifier connections_changed_;
  bool closed_ = false;
};

}  // namespace kelto::orchestrator
