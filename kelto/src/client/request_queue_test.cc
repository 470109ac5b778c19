/*
 * Checks the queue from both sides: callers push, some from threads that block, while the writer
 * is either the test calling take_all or a coroutine on a Runtime. Such a coroutine parks when
 * nothing is queued and is resumed by a push or by close. Where there is a runtime, the queue is
 * declared before it and so outlives the coroutines that refer to it.
 */
#include "client/request_queue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client/runtime.h"
#include "client/test_support/scratch.h"

namespace kelto::client {
namespace {

using testing::wait_until;

std::string line_for(std::size_t i) {
  return "request " + std::to_string(i) + "\n";
}

TEST(RequestQueueTest, TakesEverythingInArrivalOrder) {
  RequestQueue queue;
  std::vector<std::string> taken;
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kEmpty);
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(line_for(i)));
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kTaken);
  ASSERT_EQ(taken.size(), 5u);
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], line_for(i));
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kEmpty);
  // take_all clears `taken` even when it has nothing to hand over, so the five earlier lines are
  // gone.
  EXPECT_TRUE(taken.empty());
}

TEST(RequestQueueTest, CallerBeyondCapacityWaitsForTheWriter) {
  RequestQueue queue;
  for (std::size_t i = 0; i < RequestQueue::kCapacity; ++i) ASSERT_TRUE(queue.push(line_for(i)));
  std::atomic<bool> pushed{false};
  std::thread late([&] {
    EXPECT_TRUE(queue.push(line_for(RequestQueue::kCapacity)));
    pushed = true;
  });
  // Nothing to wait for while it is blocked; a short look shows it has not got through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed.load());
  std::vector<std::string> taken;
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kTaken);
  EXPECT_EQ(taken.size(), RequestQueue::kCapacity);
  late.join();
  EXPECT_TRUE(pushed.load());
  // The join guarantees that the late line is queued by now, so this take cannot find the queue
  // empty.
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kTaken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], line_for(RequestQueue::kCapacity));
}

TEST(RequestQueueTest, CloseDropsQueuedRequestsAndRefusesBlockedAndLaterCallers) {
  RequestQueue queue;
  for (std::size_t i = 0; i < RequestQueue::kCapacity; ++i) ASSERT_TRUE(queue.push(line_for(i)));
  std::atomic<int> refused{0};
  std::thread blocked([&] {
    if (!queue.push(line_for(RequestQueue::kCapacity))) ++refused;
  });
  // No sleep is needed first: whether the thread is already waiting for room or only reaches push
  // after the close, its push returns false.
  queue.close();
  blocked.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(queue.push(line_for(0)));
  std::vector<std::string> taken;
  // kClosed rather than kTaken, because close dropped all the queued lines.
  EXPECT_EQ(queue.take_all(taken), RequestQueue::Take::kClosed);
  EXPECT_TRUE(taken.empty());
}

// A writer in the shape of the real one: counts every line it takes.
asio::awaitable<void> drain(RequestQueue& queue, std::atomic<int>& wakes,
                            std::atomic<std::size_t>& written, std::atomic<bool>& ended) {
  std::vector<std::string> taken;
  for (;;) {
    switch (queue.take_all(taken)) {
      case RequestQueue::Take::kClosed:
        ended = true;
        co_return;
      case RequestQueue::Take::kEmpty:
        // A push that lands between the kEmpty answer and this wait is not lost: parking checks
        // the count again under the lock and resumes the writer at once.
        co_await queue.async_wait_for_requests();
        ++wakes;
        break;
      case RequestQueue::Take::kTaken:
        written += taken.size();
        break;
    }
  }
}

TEST(RequestQueueTest, ParkedWriterWakesOnPushAndOnClose) {
  RequestQueue queue;
  Runtime runtime(2);
  std::atomic<int> wakes{0};
  std::atomic<std::size_t> written{0};
  std::atomic<bool> ended{false};
  asio::co_spawn(runtime.context(), drain(queue, wakes, written, ended), asio::detached);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.push(line_for(i)));
    // Waiting for each line before pushing the next gives the writer a chance to run dry and park
    // again.
    EXPECT_TRUE(wait_until([&] { return written.load() == i + 1; }));
  }
  // Only a lower bound: a line that is queued before the writer's next take_all costs no wake.
  EXPECT_GE(wakes.load(), 1);
  queue.close();
  // drain refers to this test's locals, so the test waits for its end before they go.
  EXPECT_TRUE(wait_until([&] { return ended.load(); }));
}

asio::awaitable<void> park(RequestQueue& queue, std::atomic<bool>& parked,
                           std::shared_ptr<int> owned) {
  // Set just before the wait, so the queue may be closed before the writer has parked. Parking
  // then finds it closed and posts the writer to the stopped context, with the same result.
  parked = true;
  co_await queue.async_wait_for_requests();
  ADD_FAILURE() << "resumed on a stopped runtime";
  owned.reset();
}

// The runtime may stop while the writer is parked outside it: closing the queue then hands the
// writer back to the stopped runtime, whose destruction destroys its frame.
TEST(RequestQueueTest, ParkedWriterGoesWithAStoppedRuntime) {
  RequestQueue queue;
  auto runtime = std::make_unique<Runtime>(1);
  std::atomic<bool> parked{false};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  // Moving `owned` leaves the coroutine as its sole owner, so `watch` tells whether the frame
  // still exists.
  asio::co_spawn(runtime->context(), park(queue, parked, std::move(owned)), asio::detached);
  ASSERT_TRUE(wait_until([&] { return parked.load(); }));
  ASSERT_FALSE(watch.expired());
  // The stop must come before the close; on a running context the posted writer would resume and
  // reach ADD_FAILURE.
  runtime->context().stop();
  queue.close();
  runtime.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelto::client
