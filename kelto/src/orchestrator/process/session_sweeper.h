// Ends what is left of closed terminals' sessions: every process whose session id is one of
// theirs gets SIGKILL. Finding them means reading the state of every process on the machine,
// which with thousands of terminals takes milliseconds; so the look runs on a thread of its own,
// and one look serves every session closed since the one before it, which began at least
// kMinInterval earlier. Closing many terminals costs a few looks, not one each, and the event
// loop never waits for one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "orchestrator/notifier.h"

namespace kelto::orchestrator {

class SessionSweeper {
 public:
  // Keeps the looks to a small share of a core however fast terminals are closed; the sweep
  // comes after a grace of hundreds of milliseconds anyway.
  static constexpr auto kMinInterval = std::chrono::milliseconds(50);

  explicit SessionSweeper(asio::io_context& context) : context_(context) {}

  // Sends SIGKILL to every live process of `session`; resumes once that has gone out.
  asio::awaitable<void> kill_members(pid_t session);

 private:
  asio::awaitable<void> run();
  // One look at every process, on the sweeping thread, for a batch of sessions.
  asio::awaitable<void> sweep(std::vector<pid_t> sessions);

  asio::io_context& context_;
  asio::thread_pool thread_{1};
  std::vector<pid_t> pending_;  // sessions for the next look
  bool sweeping_ = false;
  uint64_t sweeps_begun_ = 0;
  uint64_t sweeps_done_ = 0;
  // Shared with its waiters: a wait still pending when the event loop is torn down ends after
  // the sweeper.
  std::shared_ptr<Notifier> swept_ = std::make_shared<Notifier>();
};

}  // namespace kelto::orchestrator
