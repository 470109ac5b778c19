// What a command handler works with: the orchestrator's state and the request's cancellation.
#pragma once

#include <cstdint>
#include <memory>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "orchestrator/cancel_scope.h"
#include "orchestrator/client_state.h"
#include "orchestrator/memory_budget.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/session.h"

namespace kelto::orchestrator {

struct CommandContext {
  Orchestrator& orchestrator;
  std::shared_ptr<CancelScope> scope;
  // The process that opened the request's connection.
  std::shared_ptr<const PeerProcess> peer;
  // The connection's memory and wake keys, and the request's own part of that memory; null
  // outside a connection.
  ClientState* client = nullptr;
  RequestMemory* request = nullptr;

  bool cancelled() const { return scope->cancelled(); }

  // Suspends until the session changes, the request is cancelled or `deadline` passes.
  asio::awaitable<void> wait_for_change(Session& session, Clock::time_point deadline) {
    co_await wait_any({&session.changes(), &scope->notifier()}, deadline);
  }
};

}  // namespace kelto::orchestrator
