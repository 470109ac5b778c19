// The writer-and-reader transport, which Windows uses, run here too, so that its threads are
// checked under the thread sanitizer; the channel's scenarios run it on Windows.
#include "client/task_transport.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/channel.h"
#include "client/runtime.h"
#include "client/test_support/fake_orchestrator.h"

namespace kelto::client {
namespace {

using protocol::ScreenRead;
using testing::request_id;
using testing::SocketPeer;
using testing::success_line;

std::string content_of(const Outcome& result) {
  if (!result) return "error: " + result.error();
  return result.value().content.value_or("<no content>");
}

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
    for (int i = 0; i < kThreads * kCallsEach; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      // The terminal it names comes back as the content.
      const auto at = request->find(R"("id":)") + 5;
      const std::string terminal = request->substr(at, request->find(',', at) - at);
      peer.write(success_line(request_id(*request), R"(,"content":")" + terminal + "\""));
    }
    ended = peer.wait_for_end_of_stream();
  });
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const uint32_t terminal = static_cast<uint32_t>(t * kCallsEach + i);
        const Outcome result = channel.send(ScreenRead{terminal, false}, std::nullopt);
        if (content_of(result) != std::to_string(terminal)) ++mismatches;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);

  runtime.reset();
  orchestrator.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(content_of(channel.send(ScreenRead{1, false}, std::nullopt)), "error: channel closed");
}

}  // namespace
}  // namespace kelto::client
