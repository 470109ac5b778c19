// Hello: the greeting of every connection. Any client version is welcome.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/version.h"

namespace kelto::orchestrator {

Reply handle(CommandContext&, const protocol::Hello&) {
  protocol::CommandResult result;
  result.version = kVersion;
  result.summary = std::string("kelto orchestrator ") + kVersion;
  co_return result;
}

}  // namespace kelto::orchestrator
