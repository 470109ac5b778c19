// Connect to a named pipe that appears only after the first attempt: one pause, then the second
// attempt gets through. (The channel's scenarios are in kelto/src/client/channel_test.cc, run
// here against the named pipe.)
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/orchestrator_client.h"
#include "client/runtime.h"
#include "test_pipe_server.h"
#include "test_support.h"

namespace kelto::wintest {
namespace {

using namespace std::chrono_literals;
using client::OrchestratorClient;
using client::Runtime;

TEST(ConnectRetry, ReachesAServerThatAppearsAfterTheFirstAttemptOneSecondLater) {
  TemporaryDirectory directory;
  ScopedCurrentDirectory working_directory(directory.path());
  // The one fixed wait: the server must come up after the client's first attempt.
  constexpr auto kServerAppearsAfter = 400ms;
  std::promise<std::string> served;
  auto served_outcome = served.get_future();
  std::jthread server_thread([&served, kServerAppearsAfter] {
    std::this_thread::sleep_for(kServerAppearsAfter);
    TestPipeServer server;
    if (DWORD error = server.listen()) {
      return served.set_value("cannot create the pipe: error " + std::to_string(error));
    }
    if (!server.accept()) return served.set_value("no client came");
    if (server.read_line() != std::string(kGreeting)) return served.set_value("no greeting");
    if (!server.write(R"({"req_id":1,"status":"success"})"
                      "\n")) {
      return served.set_value("cannot answer");
    }
    server.wait_for_client_to_close();
    served.set_value("ok");
  });

  const auto begin = std::chrono::steady_clock::now();
  {
    Runtime runtime;
    auto connected = OrchestratorClient::connect(runtime);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(connected.ok()) << connected.error();
    // The second attempt comes one pause after the first; the server was up well before it.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 2500ms);
  }
  ASSERT_EQ(served_outcome.wait_for(kStepTimeout), std::future_status::ready);
  EXPECT_EQ(served_outcome.get(), "ok");
}

}  // namespace
}  // namespace kelto::wintest
