// The channel tests' orchestrator stand-in on Windows: the server end of the named pipe, with an
// empty working directory in which discovery finds nothing to start.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/test_support/fake_peer.h"
#include "test_pipe_server.h"
#include "test_support.h"

namespace kelto::client::testing {
namespace {

using wintest::TestPipeServer;

// Lets a script drive the pipe server through the FakePeer interface. It only borrows the server,
// which must outlive it.
class PipePeer final : public FakePeer {
 public:
  explicit PipePeer(TestPipeServer& server) : server_(server) {}

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    std::optional<std::string> line = server_.read_line(timeout);
    if (line) line->pop_back();  // the line feed
    return line;
  }
  bool wait_for_end_of_stream(std::chrono::milliseconds timeout) override {
    return server_.wait_for_client_to_close(timeout);
  }
  void write(std::string_view bytes) override { server_.write(bytes); }
  bool flush() override { return server_.flush(); }
  void close() override { server_.close(); }

 private:
  TestPipeServer& server_;
};

class PipeFakeOrchestrator final : public FakeOrchestrator {
 public:
  // Listening begins here, not in serve(), so the pipe already exists when a client tries to
  // connect before a script is running. A failure is recorded in the test, and construction goes
  // on.
  PipeFakeOrchestrator() {
    if (const DWORD error = server_.listen()) {
      ADD_FAILURE() << "cannot create the pipe (held by someone else?): error " << error;
    }
  }
  // The thread uses server_ and must end before the members go; destroying a joinable std::thread
  // would also terminate the program.
  ~PipeFakeOrchestrator() override { join(); }

  void serve(std::function<void(FakePeer&)> script) override {
    // Scripts run one at a time: assigning to thread_ while it is still joinable would terminate
    // the program.
    join();
    thread_ = std::thread([this, script = std::move(script)] {
      if (!server_.accept()) {
        ADD_FAILURE() << "no client connected to the fake orchestrator";
        return;
      }
      PipePeer peer(server_);
      script(peer);
      // As a script ends, so does its connection.
      server_.close();
    });
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The order of these members matters: working_directory_ is built from directory_'s path, so it
  // must come after it, and it is destroyed before it.
  wintest::TemporaryDirectory directory_;
  wintest::ScopedCurrentDirectory working_directory_{directory_.path()};
  TestPipeServer server_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FakeOrchestrator> listening_fake_orchestrator() {
  return std::make_unique<PipeFakeOrchestrator>();
}

}  // namespace kelto::client::testing
