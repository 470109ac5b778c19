// The orchestrator stand-in of the POSIX client tests, living in the test process: it listens on
// a runtime directory's socket and lets a test script each connection byte by byte.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/test_support/fake_peer.h"

namespace kelto::client::testing {

// One accepted connection.
class SocketPeer final : public FakePeer {
 public:
  explicit SocketPeer(int fd) : fd_(fd) {}
  ~SocketPeer() override;

  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPeerTimeout) override;
  bool wait_for_end_of_stream(std::chrono::milliseconds timeout = kPeerTimeout) override;
  void write(std::string_view bytes) override;
  bool flush() override;
  void close() override;

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

class SocketFakeOrchestrator final : public FakeOrchestrator {
 public:
  // Listens on <runtime_dir>/keltohub-skill at once.
  explicit SocketFakeOrchestrator(const std::string& runtime_dir);
  ~SocketFakeOrchestrator() override;

  void serve(std::function<void(FakePeer&)> script) override;
  void join() override;

 private:
  int listener_ = -1;
  std::string path_;
  std::thread thread_;
};

}  // namespace kelto::client::testing
