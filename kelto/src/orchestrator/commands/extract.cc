// Extract: every match of the pattern over the screen, or over scrollback and screen with
// history, as a map of the named groups that took part in it.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::Extract& command) {
  auto pattern = compile_pattern(command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  const Screen& screen = session->screen();
  const std::string text = command.history ? screen.history_text() : screen.text();
  auto records = pattern->extract(text, kMaxExtractedRecords);
  if (!records) co_return error_result(records.error());
  protocol::CommandResult result;
  result.id = command.id;
  result.extracted = std::move(records).value();
  co_return result;
}

}  // namespace kelto::orchestrator
