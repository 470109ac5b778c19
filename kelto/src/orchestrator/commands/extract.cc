// Extract: every match of the pattern over the screen, or over scrollback and screen with
// history, as a map of the named groups that took part in it. A long history or a slow pattern is
// matched off the event loop, over a copy of the text taken when a work thread is free.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

asio::awaitable<std::optional<protocol::Expected<std::vector<protocol::StringMap>>>>
extract_records(CommandContext& context, const Pattern& pattern, const Session& session,
                bool history) {
  const Screen& screen = session.screen();
  auto snapshot = [&] { return history ? screen.history_text() : screen.text(); };
  const auto match = [pattern](const std::string& text) {
    return pattern.extract(text, kMaxExtractedRecords);
  };
  co_return co_await context.orchestrator.pattern_work().match(
      *context.scope, pattern.estimated_cost(likely_text_bytes(screen, history)), snapshot, match);
}

Reply handle(CommandContext& context, const protocol::Extract& command) {
  auto pattern = co_await compile_pattern(context, command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  auto records = co_await extract_records(context, *pattern, *session, command.history);
  if (!records) co_return error_result("cancelled");
  if (!*records) co_return error_result(records->error());
  protocol::CommandResult result;
  result.id = command.id;
  result.extracted = std::move(*records).value();
  co_return result;
}

}  // namespace kelto::orchestrator
