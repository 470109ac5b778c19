#include "orchestrator/pattern_work.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kelto::orchestrator {
namespace {

void run_until(asio::io_context& context, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < deadline) {
    context.restart();
    context.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done());
}

// Runs what is ready to run now.
void poll(asio::io_context& context) {
  context.restart();
  context.poll();
}

TEST(PatternWork, WorkRunsOnAThreadAndTheCallerResumesOnTheLoop) {
  asio::io_context context(1);
  PatternWork work;
  const auto loop_thread = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on, resumed_on;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto which = [] { return std::this_thread::get_id(); };
        ran_on = co_await work.run(which);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  run_until(context, [&] { return resumed_on.has_value(); });
  EXPECT_NE(*ran_on, loop_thread);
  EXPECT_EQ(*resumed_on, loop_thread);
  // The thread counts its work done once it has handed the result back, a moment after that.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (work.busy() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(work.busy());
}

TEST(PatternWork, WorkTooLongForTheLoopRunsOnAThread) {
  asio::io_context context(1);
  PatternWork work;
  auto scope = CancelScope::make();
  std::vector<std::optional<std::thread::id>> ran(2);
  for (size_t i = 0; i < ran.size(); ++i) {
    const auto estimate = i == 0 ? std::chrono::nanoseconds(1000) : std::chrono::milliseconds(5);
    asio::co_spawn(
        context,
        [&, i, estimate]() -> asio::awaitable<void> {
          auto snapshot = [] { return 0; };
          const auto which = [](int) { return std::this_thread::get_id(); };
          ran[i] = (co_await work.match(*scope, estimate, snapshot, which)).value();
        },
        asio::detached);
  }
  run_until(context, [&] { return ran[0] && ran[1]; });
  EXPECT_EQ(*ran[0], std::this_thread::get_id());
  EXPECT_NE(*ran[1], std::this_thread::get_id());
}

// Turns are few; those waiting get them one at a time, in the order they asked, and a waiter
// whose request is cancelled leaves the queue without taking one.
TEST(PatternWork, TurnsGoInOrderAndCancelledWaitersLeaveTheQueue) {
  asio::io_context context(1);
  PatternWork work;
  auto scope = CancelScope::make();
  std::vector<PatternWork::Turn> held;
  // Takes turns until one has to be waited for: then all are taken, and that one waits.
  size_t asked = 0;
  while (asked == held.size()) {
    ++asked;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto turn = co_await work.turn(*scope);
          held.push_back(std::move(*turn));
        },
        asio::detached);
    poll(context);
  }
  ASSERT_GE(held.size(), 2u);
  // The probe that found no turn free waits first; then these three.
  auto cancelled = CancelScope::make();
  std::vector<int> order;
  for (int n = 1; n <= 3; ++n) {
    asio::co_spawn(
        context,
        [&, n]() -> asio::awaitable<void> {
          auto turn = co_await work.turn(n == 2 ? *cancelled : *scope);
          order.push_back(turn ? n : -n);
          if (turn) held.push_back(std::move(*turn));
        },
        asio::detached);
  }
  poll(context);
  EXPECT_TRUE(order.empty());
  cancelled->cancel();
  poll(context);
  EXPECT_EQ(order, (std::vector<int>{-2}));
  const size_t before = held.size();
  held.pop_back();  // the first in the queue, the probe, takes it
  poll(context);
  EXPECT_EQ(held.size(), before);
  held.pop_back();
  poll(context);
  EXPECT_EQ(order, (std::vector<int>{-2, 1}));
  held.pop_back();
  poll(context);
  EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
}

}  // namespace
}  // namespace kelto::orchestrator
