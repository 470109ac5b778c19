#include "orchestrator/commands/command_table.h"

#include <variant>

#include "orchestrator/commands/handlers.h"

namespace kelto::orchestrator {

asio::awaitable<protocol::CommandResult> run_command(CommandContext& context,
                                                     const protocol::SkillCommand& command) {
  const auto start = Clock::now();
  // Overload resolution picks the handler of each variant; a variant without one fails to build.
  protocol::CommandResult result = co_await std::visit(
      [&context](const auto& variant) { return handle(context, variant); }, command.value);
  result.duration_ms = elapsed_ms(start);
  co_return result;
}

}  // namespace kelto::orchestrator
