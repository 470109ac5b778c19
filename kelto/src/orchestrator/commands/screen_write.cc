// ScreenWrite: the text goes to the program's input byte for byte ("\r" is Enter).
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::ScreenWrite& command) {
  auto session = find_session(context, command.id);
  if (!session) co_return error_result(no_terminal(command.id));
  const std::error_code ec = co_await session->write(command.text);
  if (ec) {
    co_return error_result("cannot write to terminal " + std::to_string(command.id) + ": " +
                           (session->closed() ? std::string("it was closed") : ec.message()));
  }
  protocol::CommandResult result;
  result.id = command.id;
  co_return result;
}

}  // namespace kelto::orchestrator
