// WaitUntil: succeeds with the screen as soon as the pattern matches it; checks at once, then
// after changes of the screen (ScreenWaits checks every wait on a terminal together). Fails when
// the time is up, or when the program has ended without the pattern on its final screen, saying
// which.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

namespace {

// Whether `pattern` matches the screen as it is now, and that screen; nothing when cancelled.
asio::awaitable<std::optional<std::pair<bool, std::string>>> look(CommandContext& context,
                                                                  const Pattern& pattern,
                                                                  const Session& session) {
  const Screen& screen = session.screen();
  auto snapshot = [&] { return screen.text(); };
  const auto match = [pattern](std::string& text) {
    return std::pair{pattern.search(text), std::move(text)};
  };
  co_return co_await context.orchestrator.pattern_work().match(
      *context.scope, pattern.estimated_cost(likely_text_bytes(screen, false)), snapshot, match);
}

}  // namespace

Reply handle(CommandContext& context, const protocol::WaitUntil& command) {
  auto pattern = co_await compile_pattern(context, command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  const auto deadline = deadline_after(command.timeout_ms);
  const Screen& screen = session->screen();

  ScreenWaits::Wait wait{*pattern, screen.version()};
  if (!context.orchestrator.screen_waits().known_unmatched(*session, *pattern, wait.version)) {
    auto first = co_await look(context, *pattern, *session);
    if (first) wait.matched = first->first, wait.text = std::move(first->second);
  }
  std::optional<ScreenWaits::Added> added;
  while (!wait.matched) {
    std::string failure;
    if (context.cancelled()) {
      failure = "cancelled";
    } else if (session->closed()) {
      failure = "terminal " + std::to_string(command.id) + " was closed while waiting";
    } else if (!session->running()) {
      // The final screen, with everything the program wrote, is checked first.
      if (wait.version != screen.version()) {
        wait.version = screen.version();
        auto last = co_await look(context, *pattern, *session);
        if (last) wait.matched = last->first, wait.text = std::move(last->second);
        continue;
      }
      failure = program_ended(*session) + " before the pattern appeared";
    } else if (Clock::now() >= deadline) {
      failure = "timed out after " + std::to_string(command.timeout_ms) +
                " ms: the pattern did not appear on the screen of terminal " +
                std::to_string(command.id);
    }
    if (!failure.empty()) {
      auto result = error_result(std::move(failure));
      result.id = command.id;
      result.content = screen.text();
      co_return result;
    }
    if (!added) added.emplace(context.orchestrator.screen_waits(), session, wait);
    co_await wait_any({&wait.woken, &context.scope->notifier()}, deadline);
  }
  protocol::CommandResult result;
  result.id = command.id;
  result.content = std::move(wait.text);
  co_return result;
}

}  // namespace kelto::orchestrator
