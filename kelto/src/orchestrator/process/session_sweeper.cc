/*
 * Kills the members of closed sessions in batches. Callers queue a session and wait on a counter;
 * a single run() loop takes the whole queue, has sweep() do the work on the pool's one thread,
 * then wakes the waiters. The queue, flag and counters have no lock, so kill_members must be
 * called on the event loop that runs the loop.
 */
#include "orchestrator/process/session_sweeper.h"

#include <signal.h>

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/process/session_members.h"

namespace kelto::orchestrator {

asio::awaitable<void> SessionSweeper::kill_members(pid_t session) {
  if (session <= 1) co_return;
  // If look 3 is under way (3 begun, 2 done), its batch is already taken, so this session waits
  // until 4 are done.
  pending_.push_back(session);
  // The next look to begin takes it.
  const uint64_t done_when = sweeps_begun_ + 1;
  if (!sweeping_) {
    // Set before the spawn so that a second caller joins this loop instead of starting another.
    sweeping_ = true;
    asio::co_spawn(context_, run(), asio::detached);
  }
  const std::shared_ptr<Notifier> swept = swept_;
  while (sweeps_done_ < done_when) co_await wait_any({swept.get()}, Clock::time_point::max());
}

asio::awaitable<void> SessionSweeper::run() {
  asio::steady_timer interval(context_);
  while (!pending_.empty()) {
    // Started before the look, so the interval runs from start to start: a look of 20 ms leaves 30
    // ms to wait.
    interval.expires_after(kMinInterval);
    ++sweeps_begun_;
    // The count above and this exchange happen without a suspension between them, so a session
    // queued later belongs to the next look.
    co_await sweep(std::exchange(pending_, {}));
    ++sweeps_done_;
    swept_->notify();
    if (pending_.empty()) break;
    std::error_code ignored;
    co_await interval.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  sweeping_ = false;
}

asio::awaitable<void> SessionSweeper::sweep(std::vector<pid_t> sessions) {
  // A plain function runs on the sweeping thread and hands back to the event loop: no coroutine
  // frame lives on two threads.
  auto initiate = [this](auto handler, std::vector<pid_t> batch) {
    asio::post(thread_, [handler = std::move(handler), batch = std::move(batch)]() mutable {
      signal_members_of(batch, SIGKILL);
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      initiate, asio::use_awaitable, std::move(sessions));
}

}  // namespace kelto::orchestrator
