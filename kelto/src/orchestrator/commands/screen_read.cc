// ScreenRead: the screen's rows as text; with history, the scrollback above them too.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::ScreenRead& command) {
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  protocol::CommandResult result;
  result.id = command.id;
  result.content = command.history ? session->screen().history_text() : session->screen().text();
  co_return result;
}

}  // namespace kelto::orchestrator
