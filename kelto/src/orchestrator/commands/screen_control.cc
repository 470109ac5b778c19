// ScreenControl: keys the line discipline acts on (interrupt, eof, suspend, quit), signals for
// the program (terminate, kill, hangup), resize:COLSxROWS, named keys (key:NAMES) typed by the
// terminal's keyboard modes, and close-with-client; with id 0, changes of several terminals
// (terminal_changes.h); the output as positions (terminal_output.h).
#include <string>
#include <variant>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/commands/terminal_changes.h"
#include "orchestrator/commands/terminal_output.h"
#include "orchestrator/control_action.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::ScreenControl& command) {
  if (command.id == 0 && command.action.starts_with(kChangesAction)) {
    co_return co_await watch_terminal_changes(
        context, std::string_view(command.action).substr(kChangesAction.size()));
  }
  if (command.id != 0 && is_output_action(command.action)) {
    co_return co_await handle_output_action(context, command.id, command.action);
  }
  auto action = parse_control_action(command.action);
  if (!action) co_return error_result(action.error());
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  protocol::CommandResult result;
  result.id = command.id;

  if (const auto* resize = std::get_if<ResizeAction>(&action.value())) {
    if (!session->resize(resize->cols, resize->rows)) {
      co_return error_result("cannot resize terminal " + std::to_string(command.id));
    }
    co_return result;
  }
  if (std::holds_alternative<CloseWithClientAction>(action.value())) {
    auto watched = context.orchestrator.client_exits().close_with(*context.peer, command.id);
    if (!watched) co_return error_result(watched.error());
    co_return result;
  }
  if (!session->running()) {
    auto ended = error_result(program_ended(*session) + "; nothing to " + command.action);
    ended.id = command.id;
    co_return ended;
  }
  if (const auto* signal = std::get_if<SignalAction>(&action.value())) {
    session->signal(signal->signal);
    co_return result;
  }
  if (const auto* typed = std::get_if<TypeKeysAction>(&action.value())) {
    const std::string bytes = session->screen().key_bytes(typed->keys);
    if (co_await session->write(bytes)) {
      co_return error_result("cannot write to terminal " + std::to_string(command.id));
    }
    co_return result;
  }
  const auto& key = std::get<KeyAction>(action.value());
  const char byte = session->control_char(key.cc_index, key.fallback);
  const std::error_code ec = co_await session->write(std::string_view(&byte, 1));
  if (ec) co_return error_result("cannot write to terminal " + std::to_string(command.id));
  co_return result;
}

}  // namespace kelto::orchestrator
