// The memory budget's waits: a request waits while its connection holds its share, but never for
// memory that only requests waiting themselves hold.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "orchestrator/client_state.h"

namespace kelto::orchestrator {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct Waiter {
  RequestMemory memory;
  bool done = false;
};

void start_wait(asio::io_context& context, ClientState& client, CancelScope& scope,
                Waiter& waiter) {
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await client.wait_for_room(waiter.memory, scope);
        waiter.done = true;
      },
      asio::detached);
}

TEST(MemoryBudget, RequestsThatAllWaitDoNotWaitForEachOther) {
  asio::io_context context;
  MemoryBudget budget(64 * kMiB);
  ClientState client(budget, 4 * kMiB);
  auto scope = CancelScope::make();
  // Three requests of 5 MiB each: any one is over the share while another holds its memory.
  Waiter first, second, third;
  client.requests = 3;
  client.add(first.memory, 5 * kMiB);
  client.add(second.memory, 5 * kMiB);
  start_wait(context, client, *scope, first);
  start_wait(context, client, *scope, second);
  context.poll();
  EXPECT_FALSE(first.done || second.done) << "the third request may yet make room";
  // Unread replies hold them back too: the client can make room by reading.
  client.replies_pending = true;
  start_wait(context, client, *scope, third);
  context.poll();
  EXPECT_FALSE(first.done || second.done || third.done);
  // With nothing left to write, every request waits for the others: one goes on, and the
  // others follow as the ones before them end.
  client.replies_pending = false;
  client.room.notify();
  for (size_t left = 3; left > 0; --left) {
    context.poll();
    Waiter* going = nullptr;
    size_t done = 0;
    for (Waiter* waiter : {&first, &second, &third}) {
      if (waiter->done) ++done;
      if (waiter->done && waiter->memory.held > 0) going = waiter;
    }
    ASSERT_EQ(done, 4 - left) << "one at a time";
    --client.requests;
    if (going) client.remove(going->memory, going->memory.held);
    client.room.notify();
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, ACrowdedBudgetHoldsBackOnlyConnectionsThatHoldMuch) {
  MemoryBudget budget(16 * kMiB);
  MemoryAccount hog(budget, 16 * kMiB);
  MemoryAccount small(budget, 4 * kMiB);
  hog.charge(12 * kMiB);  // three quarters
  EXPECT_FALSE(hog.has_room());
  EXPECT_TRUE(small.has_room());
  // Past the limit itself only a small reply of a connection holding little still fits.
  hog.charge(4 * kMiB);
  EXPECT_FALSE(hog.can_take(100));
  EXPECT_TRUE(small.can_take(100));
  EXPECT_FALSE(small.can_take(2 * kMiB));
  hog.release(16 * kMiB);
}

}  // namespace
}  // namespace kelto::orchestrator
