#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/process/process_stats.h"
#include "orchestrator/process/session_members.h"

namespace kelto::orchestrator {

namespace {

// Enough for the replies of ordinary use however small --max-memory-mb is.
constexpr size_t kMinClientMemory = size_t{16} << 20;

std::string random_instance() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

}  // namespace

Orchestrator::Orchestrator(asio::io_context& context, Options options)
    : context_(context),
      options_(options),
      sweeper_(context),
      reaper_(context, sessions_),
      client_exits_(context, sessions_, kCloseGrace),
      stall_(context),
      memory_(std::max(static_cast<size_t>(max_memory_mb() << 20) / 2, kMinClientMemory)),
      screen_waits_(context, pattern_work_),
      started_at_(Clock::now()),
      instance_(random_instance()) {}

uint64_t Orchestrator::max_memory_mb() const {
  if (options_.limits.max_memory_mb != 0) return options_.limits.max_memory_mb;
  return physical_memory_bytes() >> 20;
}

void Orchestrator::request_shutdown() {
  shutdown_requested_.store(true, std::memory_order_relaxed);
  asio::post(context_, [this] { shutdown(); });
}

void Orchestrator::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  shutdown_started_at_ = Clock::now();
  asio::co_spawn(context_, close_everything(), asio::detached);
}

// Killed processes of a session that were left to us (we are their subreaper) are reaped before
// we exit; the kill itself takes a moment to land.
asio::awaitable<void> Orchestrator::reap_session_members(
    const std::vector<std::shared_ptr<Session>>& sessions, Clock::time_point deadline) {
  std::vector<pid_t> ids;
  ids.reserve(sessions.size());
  for (const auto& session : sessions) ids.push_back(session->pid());
  asio::steady_timer pause(context_);
  for (;;) {
    reaper_.reap();
    if (live_members_of(ids) == 0 || Clock::now() >= deadline) break;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Orchestrator::close_everything() {
  client_exits_.stop();
  std::vector<std::shared_ptr<Session>> closing;
  for (auto& session : sessions_.all()) {
    sessions_.remove(session->id());
    session->close(kCloseGrace);
    closing.push_back(std::move(session));
  }
  // Wait for the programs to be reaped and the rest of their sessions killed, a little beyond
  // the grace period at most.
  const auto deadline = Clock::now() + kCloseGrace + std::chrono::milliseconds(500);
  for (auto& session : closing) {
    while ((session->running() || !session->swept()) && Clock::now() < deadline) {
      co_await wait_any({&session->changes()}, deadline);
    }
  }
  co_await reap_session_members(closing, deadline + std::chrono::milliseconds(500));
  reaper_.reap();
  reaper_.stop();
  stall_.stop();
  closed_ = true;
  closed_changed_.notify();
}

asio::awaitable<void> Orchestrator::closed() {
  while (!closed_) co_await wait_any({&closed_changed_}, Clock::time_point::max());
}

}  // namespace kelto::orchestrator
