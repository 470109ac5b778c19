// Wait: a pause of timeout_ms, for batches that need one between their steps.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::Wait& command) {
  const auto deadline = deadline_after(command.timeout_ms);
  while (!context.cancelled() && Clock::now() < deadline) {
    co_await wait_any({&context.scope->notifier()}, deadline);
  }
  if (context.cancelled() && Clock::now() < deadline) co_return error_result("cancelled");
  co_return protocol::CommandResult{};
}

}  // namespace kelto::orchestrator
