// GetProcessState: whether the terminal's program runs, and its exit code once it has ended
// (128 + the signal's number when a signal ended it).
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::GetProcessState& command) {
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  protocol::CommandResult result;
  result.id = command.id;
  result.running = session->running();
  result.exit_code = session->exit_code();
  co_return result;
}

}  // namespace kelto::orchestrator
