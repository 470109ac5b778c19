#include "orchestrator/commands/command_table.h"

#include <variant>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/orchestrator.h"

namespace kelto::orchestrator {

asio::awaitable<protocol::CommandResult> run_command(CommandContext& context,
                                                     const protocol::SkillCommand& command) {
  const auto start = Clock::now();
  // Nothing new starts once a stop signal came: commands let go one after another (behind a
  // client's unread replies, say) would otherwise keep the loop from getting to the shutdown.
  if (context.orchestrator.shutdown_requested()) {
    protocol::CommandResult refused = error_result("the orchestrator is shutting down");
    refused.duration_ms = elapsed_ms(start);
    co_return refused;
  }
  // Overload resolution picks the handler of each variant; a variant without one fails to build.
  protocol::CommandResult result = co_await std::visit(
      [&context](const auto& variant) { return handle(context, variant); }, command.value);
  result.duration_ms = elapsed_ms(start);
  co_return result;
}

}  // namespace kelto::orchestrator
