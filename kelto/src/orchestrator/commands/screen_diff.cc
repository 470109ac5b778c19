// ScreenDiff: what changed on the terminal since its previous ScreenDiff (the first one: all of
// it). The format is the screen's; see docs/orchestrator.md.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::ScreenDiff& command) {
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  protocol::CommandResult result;
  result.id = command.id;
  result.content = session->screen().take_diff();
  co_return result;
}

}  // namespace kelto::orchestrator
