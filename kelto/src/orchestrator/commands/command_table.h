// Runs one command: a lookup of the command's variant in the table of handlers, one handler per
// command in its own file (see handlers.h).
#pragma once

#include <asio/awaitable.hpp>

#include "orchestrator/commands/command_context.h"
#include "protocol/command.h"
#include "protocol/result.h"

namespace kelto::orchestrator {

// Never throws for bad input: every failure is a result with status error. `command` must stay
// valid until the returned awaitable completes. Sets duration_ms.
asio::awaitable<protocol::CommandResult> run_command(CommandContext& context,
                                                     const protocol::SkillCommand& command);

}  // namespace kelto::orchestrator
