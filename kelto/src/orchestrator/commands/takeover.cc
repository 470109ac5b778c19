// Takeover: another orchestrator asks this one to make way. Refused under --no-takeover;
// otherwise this one answers with its version, then closes every terminal, removes its socket
// and exits.
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/version.h"

namespace kelto::orchestrator {

Reply handle(CommandContext& context, const protocol::Takeover&) {
  Orchestrator& orchestrator = context.orchestrator;
  if (orchestrator.options().no_takeover) {
    co_return error_result("takeover refused: this orchestrator runs with --no-takeover");
  }
  protocol::CommandResult result;
  result.version = kVersion;
  result.summary = "handing over: closing " + std::to_string(orchestrator.sessions().size()) +
                   " terminals and giving up the socket";
  // The shutdown starts after this reply has been queued, and connections write what they have
  // queued before they close.
  orchestrator.shutdown();
  co_return result;
}

}  // namespace kelto::orchestrator
