// kelto keys ID KEY...: presses named keys in the terminal, by the terminal's keyboard modes
// (ScreenControl key:NAMES; the key table is in docs/orchestrator.md).
#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"
#include "orchestrator/printable_text.h"

namespace kelto::orchestrator::cli {

int run_keys(std::span<const std::string_view> args) {
  if (args.size() < 2) return report_usage("keys needs a terminal id and at least one key");
  auto id = parse_terminal_id(args[0]);
  if (!id) return report_usage("invalid terminal id '" + std::string(args[0]) + "'");
  // Key names are single words: an empty one, or one with a space, is no key.
  for (std::string_view key : args.subspan(1)) {
    if (key.empty() || key.find_first_of(" \t\n") != std::string_view::npos) {
      return report_usage("invalid key name '" + printable(key, false) + "'");
    }
  }
  auto link = OrchestratorLink::connect(OrchestratorLink::IfNone::kStart);
  if (!link) return report_failure(link.error());
  auto pressed = link->call(protocol::ScreenControl{*id, "key:" + join_words(args.subspan(1))});
  if (!pressed) return report_failure(pressed.error());
  return kOk;
}

}  // namespace kelto::orchestrator::cli
