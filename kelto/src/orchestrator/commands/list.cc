// List: the open terminals as a JSON array in `content`, one line per terminal in `summary`.
// Without `all` only terminals whose program still runs are listed; with it, also those whose
// program has ended but which have not been closed.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/printable_text.h"
#include "protocol/encode.h"

namespace kelto::orchestrator {

namespace {

// What the program is doing with its terminal: its pid, the cursor, the keyboard modes, the title.
void append_terminal_state(const Session& session, std::string& json) {
  const TerminalState state = session.screen().state();
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  json += ",\"idle_ms\":" + std::to_string(elapsed_ms(session.last_change_at()));
  json += ",\"pid\":" + std::to_string(session.pid());
  json += ",\"cursor_row\":" + std::to_string(state.cursor_row);
  json += ",\"cursor_col\":" + std::to_string(state.cursor_col);
  json += ",\"cursor_visible\":";
  json += flag(state.cursor_visible);
  json += ",\"application_cursor_keys\":";
  json += flag(state.application_cursor_keys);
  json += ",\"application_keypad\":";
  json += flag(state.application_keypad);
  json += ",\"window_title\":";
  protocol::append_json_string(state.window_title, json);
}

void append_terminal(const Session& session, std::string& json) {
  const Screen& screen = session.screen();
  json += "{\"id\":" + std::to_string(session.id()) + ",\"title\":";
  protocol::append_json_string(session.title(), json);
  json += ",\"command\":";
  protocol::append_json_string(session.command(), json);
  json += ",\"running\":";
  json += session.running() ? "true" : "false";
  json += ",\"exit_code\":";
  json += session.exit_code() ? std::to_string(*session.exit_code()) : "null";
  json +=
      ",\"cols\":" + std::to_string(screen.cols()) + ",\"rows\":" + std::to_string(screen.rows());
  json += ",\"alternate_screen\":";
  json += screen.alternate_screen() ? "true" : "false";
  json += ",\"scrollback_lines\":" + std::to_string(screen.scrollback_lines());
  json += ",\"age_ms\":" + std::to_string(elapsed_ms(session.started_at()));
  append_terminal_state(session, json);
  json += "}";
}

// The title's control characters are shown as '?': a tab or a line feed in it would pass for the
// start of another field or another terminal's line.
void append_summary_line(const Session& session, std::string& summary) {
  summary += std::to_string(session.id()) + "\t" + printable(session.title(), false) + "\t";
  summary +=
      session.running() ? "running" : "exited " + std::to_string(session.exit_code().value_or(-1));
  summary += "\n";
}

}  // namespace

Reply handle(CommandContext& context, const protocol::List& command) {
  Sessions& sessions = context.orchestrator.sessions();
  std::string json = "[";
  std::string summary;
  for (const auto& session : sessions.all()) {
    if (!command.all && !session->running()) continue;
    if (json.size() > 1) json += ',';
    append_terminal(*session, json);
    append_summary_line(*session, summary);
  }
  json += ']';
  protocol::CommandResult result;
  result.content = std::move(json);
  result.summary = std::move(summary);
  result.active_terminals = static_cast<uint32_t>(sessions.running());
  result.pool_size = static_cast<uint32_t>(sessions.size());
  co_return result;
}

}  // namespace kelto::orchestrator
