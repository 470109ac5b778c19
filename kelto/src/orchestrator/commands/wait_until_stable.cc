// WaitUntilStable: succeeds with the screen once its text has not changed for stable_ms; fails
// when that has not happened within timeout_ms.
#include <algorithm>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::WaitUntilStable& command) {
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  const auto start = Clock::now();
  const auto deadline = deadline_after(command.timeout_ms, start);
  const Screen& screen = session->screen();

  // Stability is about the text: a change that leaves the text as it was does not count.
  std::string text = screen.text();
  uint64_t seen_version = screen.version();
  auto still_since = start;
  for (;;) {
    const auto now = Clock::now();
    const auto stable_at = deadline_after(command.stable_ms, still_since);
    if (now >= stable_at) break;
    std::string failure;
    if (context.cancelled()) {
      failure = "cancelled";
    } else if (session->closed()) {
      failure = "terminal " + std::to_string(command.id) + " was closed while waiting";
    } else if (now >= deadline) {
      failure = "timed out after " + std::to_string(command.timeout_ms) +
                " ms: the screen of terminal " + std::to_string(command.id) +
                " did not stay unchanged for " + std::to_string(command.stable_ms) + " ms";
    }
    if (!failure.empty()) {
      auto result = error_result(std::move(failure));
      result.id = command.id;
      result.content = std::move(text);
      co_return result;
    }
    co_await context.wait_for_change(*session, std::min(stable_at, deadline));
    if (screen.version() != seen_version) {
      seen_version = screen.version();
      std::string now_text = screen.text();
      if (now_text != text) {
        text = std::move(now_text);
        still_since = Clock::now();
      }
    }
  }
  protocol::CommandResult result;
  result.id = command.id;
  result.content = std::move(text);
  co_return result;
}

}  // namespace kelto::orchestrator
