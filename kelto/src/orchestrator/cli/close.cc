// kelto close ID|all: closes one terminal, or every terminal of the orchestrator (those of
// other clients too), as ScreenClose does.
#include <cstdio>

#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"

namespace kelto::orchestrator::cli {

int run_close(std::span<const std::string_view> args) {
  if (args.size() != 1) return report_usage("close needs one terminal id, or all");
  protocol::ScreenClose command;
  if (args[0] == "all") {
    command.target = "all";
  } else {
    auto id = parse_terminal_id(args[0]);
    if (!id) return report_usage("invalid terminal id '" + std::string(args[0]) + "'");
    command.id = *id;
  }
  auto link = OrchestratorLink::connect(OrchestratorLink::IfNone::kStart);
  if (!link) return report_failure(link.error());
  auto closed = link->call(command);
  if (!closed) return report_failure(closed.error());
  if (closed->summary) std::printf("%s\n", closed->summary->c_str());
  return kOk;
}

}  // namespace kelto::orchestrator::cli
