/*
 * Checks how many workers the runtime starts, that posted work runs on them and not on the
 * caller's thread, and that destroying the runtime releases handlers that never ran.
 */
#include "client/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "client/one_shot.h"

namespace kelto::client {
namespace {

TEST(RuntimeTest, OneWorkerPerLogicalProcessorUnlessTold) {
  EXPECT_EQ(Runtime().thread_count(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(Runtime(3).thread_count(), 3u);
}

TEST(RuntimeTest, RunsPostedWorkOnItsOwnThreads) {
  Runtime runtime(2);
  OneShot<std::thread::id> ran_on;
  asio::post(runtime.context(), [&] { ran_on.complete(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.wait(), std::this_thread::get_id());
}

TEST(RuntimeTest, DestroyingItDropsPendingWork) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    Runtime runtime(2);
    auto timer = std::make_shared<asio::steady_timer>(runtime.context(), std::chrono::hours(1));
    // The handler owns the timer it waits on as well as the moved pointer, so neither goes when
    // the block's locals do. The one-hour expiry never comes; destroying the context frees both.
    timer->async_wait([timer, owned = std::move(owned)](const asio::error_code&) {});
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelto::client
