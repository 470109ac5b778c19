// The writer-and-reader transport, which Windows uses, run here too, so that its threads are
// checked under the thread sanitizer; the channel's scenarios run it on Windows.
#include "client/task_transport.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/channel.h"
#include "client/runtime.h"
#include "client/test_support/fake_orchestrator.h"

namespace kelto::client {
namespace {

using protocol::ScreenRead;
using testing::SocketPeer;

TEST(TaskTransportTest, ManyThreadsStayMatchedUntilTheRuntimeEndsTheConnection) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 200;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto runtime = std::make_unique<Runtime>();
  PipeStream stream(runtime->context());
  stream.assign(asio::local::stream_protocol(), ends[0]);
  stream.non_blocking(true);
  Channel channel(TaskTransport::start(std::move(stream)));

  std::atomic<bool> ended{false};
  std::thread orchestrator([&] {
    SocketPeer peer(ends[1]);
    // The peer answers all 8 * 200 = 1600 requests and then blocks until the client's end of the
    // socket pair closes.
    testing::answer_with_terminals(peer, kThreads * kCallsEach);
    ended = peer.wait_for_end_of_stream();
  });
  // Returns after its callers are joined, so no call is still in flight when the runtime goes.
  EXPECT_EQ(testing::mismatched_calls(kThreads, kCallsEach,
                                      [&](uint32_t terminal) {
                                        return channel.send(ScreenRead{terminal, false}, {});
                                      }),
            0);

  // Destroying the runtime destroys both tasks' frames, and with them the session and its socket.
  // This must come before the join: the peer's thread is waiting for that close and would
  // otherwise run into its timeout.
  runtime.reset();
  orchestrator.join();
  EXPECT_TRUE(ended.load());
  // The channel outlives the runtime, and a late call has to fail at once instead of waiting for a
  // reply nobody can deliver.
  const Outcome later = channel.send(ScreenRead{1, false}, std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kChannelClosed);
}

// Dropping the client with the runtime still running closes the pipe at once: the orchestrator
// learns that the client has gone without waiting for the runtime's end.
TEST(TaskTransportTest, StoppingClosesThePipeWhileTheRuntimeRuns) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Runtime runtime(2);
  PipeStream stream(runtime.context());
  stream.assign(asio::local::stream_protocol(), ends[0]);
  stream.non_blocking(true);
  SocketPeer peer(ends[1]);
  {
    Channel channel(TaskTransport::start(std::move(stream)));
    std::thread orchestrator([&] { testing::answer_with_terminals(peer, 1); });
    const Outcome outcome = channel.send(ScreenRead{5, false}, std::nullopt);
    orchestrator.join();
    ASSERT_TRUE(outcome) << outcome.error();
  }
  EXPECT_TRUE(peer.wait_for_end_of_stream());
}

}  // namespace
}  // namespace kelto::client
