// Connect when the pipe is missing: discovery, the pauses and the attempt count.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "client/orchestrator_client.h"
#include "client/runtime.h"
#include "client/test_support/fake_orchestrator.h"
#include "client/test_support/foreign_listener.h"
#include "client/test_support/scratch.h"
#include "client/test_support/start_recorder.h"

namespace kelto::client {
namespace {

using std::chrono::milliseconds;
using testing::FakePeer;
using testing::SocketFakeOrchestrator;
using testing::StartRecord;

// Declaration order matters: members are destroyed in reverse, so the runtime ends before the
// scratch place it worked in goes away.
class ConnectTest : public ::testing::Test {
 protected:
  std::string log() const { return place_.root() + "/starts.log"; }

  testing::IsolatedPlace place_;
  // Held by pointer so that a test can end the runtime itself, while the client is still in scope.
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>();
};

TEST_F(ConnectTest, StartsTheOrchestratorOnceAndConnectsAfterThePause) {
  testing::write_start_recorder("target/release/kelto", log());
  // The "orchestrator" comes up once it has been started.
  std::optional<SocketFakeOrchestrator> server;
  std::thread orchestrator([&] {
    ASSERT_TRUE(testing::wait_until([&] { return !testing::read_start_records(log()).empty(); }));
    server.emplace(place_.runtime_dir());
    server->serve([](FakePeer& peer) {
      peer.accept_greeting();
      EXPECT_TRUE(peer.wait_for_end_of_stream());
    });
  });
  const auto started = std::chrono::steady_clock::now();
  protocol::Expected<OrchestratorClient> client = OrchestratorClient::connect(*runtime_);
  const auto took = std::chrono::steady_clock::now() - started;
  orchestrator.join();
  ASSERT_TRUE(client) << client.error();
  // The second attempt comes one pause after the first.
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(3000));
  const std::vector<StartRecord> starts = testing::read_start_records(log());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "target/release/kelto");
  EXPECT_EQ(starts[0].arguments, "--headless --no-takeover");
  client = protocol::Error{"dropped"};  // freeing the client is the orchestrator's notice
  server->join();
}

// A server of another user is refused at the first attempt, with the reason: waiting the ten
// attempts out would not make it trustworthy.
TEST_F(ConnectTest, ServerOfAnotherUserIsRefusedAtOnceWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  testing::write_start_recorder("target/release/kelto", log());
  testing::ForeignListener foreign(place_.runtime_dir());
  ASSERT_TRUE(foreign.listening()) << "the listener did not start";
  const auto started = std::chrono::steady_clock::now();
  protocol::Expected<OrchestratorClient> client = OrchestratorClient::connect(*runtime_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(500));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "the server on " + place_.runtime_dir() +
                                "/keltohub-skill runs as another user; not using it");
  EXPECT_TRUE(testing::read_start_records(log()).empty());  // nothing started either
  EXPECT_TRUE(foreign.stop());
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The callers do all of a connection's work: a connected client costs no thread, idle or not.
TEST_F(ConnectTest, ConnectedClientRunsNoThreadOfItsOwn) {
  SocketFakeOrchestrator server(place_.runtime_dir());
  server.serve([](FakePeer& peer) {
    peer.accept_greeting();
    testing::answer_with_terminals(peer, 1);
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  const std::size_t before = threads_of_this_process();
  protocol::Expected<OrchestratorClient> client = OrchestratorClient::connect(*runtime_);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(client->send(protocol::ScreenRead{7, false}));
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_FALSE(runtime_->started());
  client = protocol::Error{"dropped"};
  server.join();
}

// Slow by nature: ten attempts one second apart.
TEST_F(ConnectTest, OrchestratorThatNeverListensIsStartedOnceAndConnectGivesUp) {
  testing::write_start_recorder("target/debug/kelto", log());
  const auto started = std::chrono::steady_clock::now();
  protocol::Expected<OrchestratorClient> client = OrchestratorClient::connect(*runtime_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Failed to connect to kelto.exe orchestrator");
  // Asks for ten full pauses, not just the nine between ten attempts: nine would end near 9000 ms
  // and fail here.
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, milliseconds(13000));
  EXPECT_EQ(testing::read_start_records(log()).size(), 1u);
}

}  // namespace
}  // namespace kelto::client
