// The caller-run transport's own hazards, over a socket pair; the channel's scenarios run it
// through the fake orchestrator (channel_test.cc).
#include "client/posix/caller_transport.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/channel.h"
#include "client/test_support/fake_orchestrator.h"

namespace kelto::client {
namespace {

using protocol::ScreenWrite;
using testing::SocketPeer;

// Keeps this thread, and the threads it starts, on one processor while it lives.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

std::size_t unread_bytes(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

// A writer blocked on a full pipe while a full backlog of callers waits behind it, and more
// callers wait for room. When the pipe drains, the writer hands the backlog's room out and writes
// the last short lines at once: a caller woken for that room may get to run only after the
// writer has finished. On one processor that is the rule, not the exception. Its line must
// still be written.
TEST(CallerTransportTest, CallerWokenForRoomAfterTheWriterFinishedStillGetsItsLineWritten) {
  constexpr int kRounds = 20;
  constexpr uint32_t kShortCallers = 32 + 16;
  const std::string big(1 << 20, 'b');
  const std::string small(64, 's');
  OneProcessor one_processor;
  for (int round = 0; round < kRounds; ++round) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Channel channel(std::make_shared<CallerTransport>(kelto::posix::FileDescriptor(ends[0])));
    SocketPeer peer(ends[1]);
    std::vector<std::string> outcomes(kShortCallers + 1);
    std::vector<std::thread> callers;
    // However the round ends: a hang-up fails whoever still waits.
    struct JoinAll {
      SocketPeer& peer;
      std::vector<std::thread>& callers;
      ~JoinAll() {
        peer.close();
        for (auto& caller : callers) caller.join();
      }
    } join_all{peer, callers};
    auto call = [&](uint32_t i, const std::string& text) {
      callers.emplace_back([&, i] {
        Outcome outcome = channel.send(ScreenWrite{i, text}, std::nullopt);
        outcomes[i] = outcome ? std::string(outcome->content->view()) : outcome.error();
      });
    };
    call(0, big);  // writes first, and fills the pipe
    ASSERT_TRUE(testing::wait_until([&] { return unread_bytes(ends[1]) > 64 * 1024; }));
    for (uint32_t i = 1; i <= kShortCallers; ++i) call(i, small);
    for (uint32_t i = 0; i <= kShortCallers; ++i) {
      const std::optional<std::string> request = peer.read_line(std::chrono::seconds(3));
      ASSERT_TRUE(request) << "round " << round << ": " << i << " of " << kShortCallers + 1
                           << " requests arrived";
      const std::string terminal = testing::terminal_of(*request);
      peer.write(testing::success_line(testing::request_id(*request),
                                       R"(,"content":")" + terminal + "\""));
    }
    for (auto& caller : callers) caller.join();
    callers.clear();
    for (uint32_t i = 0; i <= kShortCallers; ++i) EXPECT_EQ(outcomes[i], std::to_string(i));
  }
}

}  // namespace
}  // namespace kelto::client
