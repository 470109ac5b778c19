// MatchAll: the pattern against the screen of every open terminal. An answer is `certain` when
// the screen can no longer change it: the program has ended, or the screen has been still for
// a while.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

namespace {
constexpr auto kStillFor = std::chrono::milliseconds(500);
}

Reply handle(CommandContext& context, const protocol::MatchAll& command) {
  auto pattern = compile_pattern(command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  const auto now = Clock::now();
  std::vector<protocol::MatchEntry> matches;
  size_t matched = 0;
  for (const auto& session : context.orchestrator.sessions().all()) {
    protocol::MatchEntry entry;
    entry.id = session->id();
    entry.matched = pattern->search(session->screen().text());
    entry.certain = !session->running() || now - session->last_change_at() >= kStillFor;
    matched += entry.matched ? 1 : 0;
    matches.push_back(entry);
  }
  protocol::CommandResult result;
  result.summary =
      std::to_string(matched) + " of " + std::to_string(matches.size()) + " terminals match";
  result.matches = std::move(matches);
  co_return result;
}

}  // namespace kelto::orchestrator
