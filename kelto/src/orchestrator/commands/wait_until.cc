// WaitUntil: succeeds with the screen as soon as the pattern matches it; checks at once, then
// after every change of the screen. Fails when the time is up, or when the program has ended
// without the pattern on its final screen, saying which.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::WaitUntil& command) {
  auto pattern = compile_pattern(command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  const auto deadline = deadline_after(command.timeout_ms);
  const Screen& screen = session->screen();

  std::string text = screen.text();
  uint64_t checked_version = screen.version();
  bool matched = pattern->search(text);
  while (!matched) {
    std::string failure;
    if (context.cancelled()) {
      failure = "cancelled";
    } else if (session->closed()) {
      failure = "terminal " + std::to_string(command.id) + " was closed while waiting";
    } else if (!session->running()) {
      failure = program_ended(*session) + " before the pattern appeared";
    } else if (Clock::now() >= deadline) {
      failure = "timed out after " + std::to_string(command.timeout_ms) +
                " ms: the pattern did not appear on the screen of terminal " +
                std::to_string(command.id);
    }
    if (!failure.empty()) {
      auto result = error_result(std::move(failure));
      result.id = command.id;
      result.content = std::move(text);
      co_return result;
    }
    co_await context.wait_for_change(*session, deadline);
    // The screen is matched again only when it may have changed, at most once per chunk of
    // output however much of it there is.
    if (screen.version() != checked_version) {
      checked_version = screen.version();
      text = screen.text();
      matched = pattern->search(text);
    }
  }
  protocol::CommandResult result;
  result.id = command.id;
  result.content = std::move(text);
  co_return result;
}

}  // namespace kelto::orchestrator
