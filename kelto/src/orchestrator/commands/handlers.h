// The command handlers, one per variant of SkillCommand, each defined in the file named after it.
// A handler answers with a result whose status is success or error; it never throws for bad
// input. Replies of every command are described in docs/orchestrator.md.
#pragma once

#include <asio/awaitable.hpp>

#include "orchestrator/commands/command_context.h"
#include "protocol/command.h"
#include "protocol/result.h"

namespace kelto::orchestrator {

using Reply = asio::awaitable<protocol::CommandResult>;

Reply handle(CommandContext& context, const protocol::Hello& command);
Reply handle(CommandContext& context, const protocol::Spawn& command);
Reply handle(CommandContext& context, const protocol::ScreenWrite& command);
Reply handle(CommandContext& context, const protocol::ScreenRead& command);
Reply handle(CommandContext& context, const protocol::ScreenControl& command);
Reply handle(CommandContext& context, const protocol::ScreenClose& command);
Reply handle(CommandContext& context, const protocol::List& command);
Reply handle(CommandContext& context, const protocol::Wait& command);
Reply handle(CommandContext& context, const protocol::WaitUntil& command);
Reply handle(CommandContext& context, const protocol::WaitUntilStable& command);
Reply handle(CommandContext& context, const protocol::ScreenDiff& command);
Reply handle(CommandContext& context, const protocol::Batch& command);
Reply handle(CommandContext& context, const protocol::GetProcessState& command);
Reply handle(CommandContext& context, const protocol::MatchAll& command);
Reply handle(CommandContext& context, const protocol::Inspect& command);
Reply handle(CommandContext& context, const protocol::Takeover& command);
Reply handle(CommandContext& context, const protocol::Extract& command);

}  // namespace kelto::orchestrator
