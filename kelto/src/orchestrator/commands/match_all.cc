// MatchAll: the pattern against the screen of every open terminal. An answer is `certain` when
// the screen can no longer change it: the program has ended, or the screen has been still for
// a while. Screens are matched a few at a time, off the event loop when that may take long, each
// as it was when its turn came.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

namespace {

constexpr auto kStillFor = std::chrono::milliseconds(500);
// The most text matched in one go, so that the copies stay small.
constexpr size_t kSliceBytes = 4 << 20;

}  // namespace

Reply handle(CommandContext& context, const protocol::MatchAll& command) {
  auto pattern = co_await compile_pattern(context, command.pattern);
  if (!pattern) co_return error_result(pattern.error());
  const auto sessions = context.orchestrator.sessions().all();
  std::vector<protocol::MatchEntry> matches;
  size_t matched = 0;
  for (size_t begin = 0; begin < sessions.size();) {
    size_t end = begin;
    size_t bytes = 0;
    while (end < sessions.size() && (end == begin || bytes < kSliceBytes)) {
      bytes += likely_text_bytes(sessions[end++]->screen(), false);
    }
    const auto slice = std::span(sessions).subspan(begin, end - begin);
    auto snapshot = [&] {
      std::vector<std::string> texts;
      for (const auto& session : slice) texts.push_back(session->screen().text());
      return texts;
    };
    const auto match = [pattern = *pattern](const std::vector<std::string>& texts) {
      std::vector<char> each;
      for (const std::string& text : texts) each.push_back(pattern.search(text));
      return each;
    };
    auto found = co_await context.orchestrator.pattern_work().match(
        *context.scope, pattern->estimated_cost(bytes), snapshot, match);
    if (!found) co_return error_result("cancelled");
    const auto now = Clock::now();
    for (size_t i = 0; i < slice.size(); ++i) {
      protocol::MatchEntry entry;
      entry.id = slice[i]->id();
      entry.matched = (*found)[i];
      entry.certain = !slice[i]->running() || now - slice[i]->last_change_at() >= kStillFor;
      matched += entry.matched ? 1 : 0;
      matches.push_back(entry);
    }
    begin = end;
  }
  protocol::CommandResult result;
  result.summary =
      std::to_string(matched) + " of " + std::to_string(matches.size()) + " terminals match";
  result.matches = std::move(matches);
  co_return result;
}

}  // namespace kelto::orchestrator
