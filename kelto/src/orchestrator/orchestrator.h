// The state that every command works on: the sessions, the limits, the measurements, and the
// way out (closing everything and stopping the event loop).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "orchestrator/deadline.h"
#include "orchestrator/memory_budget.h"
#include "orchestrator/notifier.h"
#include "orchestrator/off_loop_decoder.h"
#include "orchestrator/options.h"
#include "orchestrator/pattern_work.h"
#include "orchestrator/process/child_reaper.h"
#include "orchestrator/process/client_exit_watch.h"
#include "orchestrator/process/session_sweeper.h"
#include "orchestrator/screen_waits.h"
#include "orchestrator/sessions.h"
#include "orchestrator/stall_monitor.h"

namespace kelto::orchestrator {

class Orchestrator {
 public:
  // How long a closed session's program has between SIGHUP and SIGKILL.
  static constexpr auto kCloseGrace = std::chrono::milliseconds(500);

  Orchestrator(asio::io_context& context, Options options);

  asio::io_context& context() { return context_; }
  const Options& options() const { return options_; }
  const Limits& limits() const { return options_.limits; }
  Sessions& sessions() { return sessions_; }
  SessionSweeper& sweeper() { return sweeper_; }
  ClientExitWatch& client_exits() { return client_exits_; }
  const StallMonitor& stall() const { return stall_; }
  OffLoopDecoder& decoder() { return decoder_; }
  PatternWork& pattern_work() { return pattern_work_; }
  ScreenWaits& screen_waits() { return screen_waits_; }
  Clock::time_point started_at() const { return started_at_; }
  // Random, made at start: tells this run of the orchestrator from every other one.
  const std::string& instance() const { return instance_; }
  // The memory limit in MiB: --max-memory-mb, or the machine's physical memory when it is 0.
  uint64_t max_memory_mb() const;
  // Half of that, for what clients make the orchestrator hold (memory_budget.h).
  MemoryBudget& memory() { return memory_; }

  // Closes every session (SIGHUP, then SIGKILL after the grace period), waits until their
  // programs are reaped or the grace period is well over, and stops the reaper and the
  // measurements. Idempotent.
  void shutdown();
  bool shutting_down() const { return shutting_down_; }
  // What a stop signal does, from any thread: commands that have not started yet fail from now
  // on, and the loop runs shutdown() when it gets to it, however busy it is.
  void request_shutdown();
  bool shutdown_requested() const { return shutdown_requested_.load(std::memory_order_relaxed); }
  // When shutdown() was first called.
  Clock::time_point shutdown_started_at() const { return shutdown_started_at_; }
  // Suspends until shutdown() has done all that; what ends after it (the listener, the event
  // loop) waits here.
  asio::awaitable<void> closed();

 private:
  asio::awaitable<void> close_everything();
  asio::awaitable<void> reap_session_members(const std::vector<std::shared_ptr<Session>>& sessions,
                                             Clock::time_point deadline);

  asio::io_context& context_;
  Options options_;
  // Before the sessions: a closed session's sweep may outlast it.
  SessionSweeper sweeper_;
  Sessions sessions_;
  ChildReaper reaper_;
  ClientExitWatch client_exits_;
  StallMonitor stall_;
  OffLoopDecoder decoder_;
  MemoryBudget memory_;
  PatternWork pattern_work_;
  ScreenWaits screen_waits_;
  Clock::time_point started_at_;
  std::string instance_;
  bool shutting_down_ = false;
  std::atomic<bool> shutdown_requested_ = false;
  Clock::time_point shutdown_started_at_;
  bool closed_ = false;
  Notifier closed_changed_;
};

}  // namespace kelto::orchestrator
