// kelto send ID TEXT...: writes the words, joined by single spaces, to the terminal's input as
// they are (no Enter is added: `kelto keys ID Enter` presses it).
#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"

namespace kelto::orchestrator::cli {

int run_send(std::span<const std::string_view> args) {
  if (args.size() < 2) return report_usage("send needs a terminal id and the text to type");
  auto id = parse_terminal_id(args[0]);
  if (!id) return report_usage("invalid terminal id '" + std::string(args[0]) + "'");
  auto link = OrchestratorLink::connect(OrchestratorLink::IfNone::kStart);
  if (!link) return report_failure(link.error());
  auto sent = link->call(protocol::ScreenWrite{*id, join_words(args.subspan(1))});
  if (!sent) return report_failure(sent.error());
  return kOk;
}

}  // namespace kelto::orchestrator::cli
