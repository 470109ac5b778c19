// --idle-exit: the orchestrator ends itself, as on SIGTERM, once no client has been connected
// and no terminal has been open for the given time.
#pragma once

#include <asio/awaitable.hpp>

#include "orchestrator/deadline.h"
#include "orchestrator/listener.h"
#include "orchestrator/orchestrator.h"

namespace kelto::orchestrator {

// Runs until it has called orchestrator.shutdown(), or until shutdown has begun otherwise.
asio::awaitable<void> exit_when_idle(Orchestrator& orchestrator, Listener& listener,
                                     Clock::duration limit);

}  // namespace kelto::orchestrator
