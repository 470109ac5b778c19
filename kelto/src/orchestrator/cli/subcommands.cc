/*
 * Maps the first command-line word to a handler through one table, which also supplies the help
 * texts. run_subcommand() passes the remaining words to the handler and returns its exit status,
 * adding the usage line when the handler reports a usage error. subcommands_usage() lists the same
 * table, so a new entry is dispatched and documented together.
 */
#include "orchestrator/cli/subcommands.h"

#include <algorithm>
#include <cstdio>

namespace kelto::orchestrator::cli {

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view arguments;
  std::string_view summary;
  int (*run)(std::span<const std::string_view> args);
};

// The order here is the order of the printed list; names must be unique, as the first match is the
// one run.
constexpr Subcommand kSubcommands[] = {
    {"ls", "", "list the terminals: id, title, size, running or exit code, idle time", run_ls},
    {"watch", "ID [--once]", "show the screen live, read-only, until Ctrl-C; --once prints it",
     run_watch},
    {"send", "ID TEXT...", "type TEXT (words joined by spaces) into the terminal as is", run_send},
    {"keys", "ID KEY...", "press named keys (Enter, C-c, Up, F1, ...) in the terminal", run_keys},
    {"close", "ID|all", "close one terminal, or every terminal", run_close},
    {"stop", "", "close every terminal and end the orchestrator", run_stop},
};

std::string usage_line(const Subcommand& subcommand) {
  std::string line = "kelto " + std::string(subcommand.name);
  if (!subcommand.arguments.empty()) line += " " + std::string(subcommand.arguments);
  return line;
}

}  // namespace

// An empty result means that no subcommand was named and nothing ran, which keeps it distinct from
// every exit status.
std::optional<int> run_subcommand(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  for (const Subcommand& subcommand : kSubcommands) {
    if (subcommand.name != args[0]) continue;
    const auto rest = args.subspan(1);
    // Only right after the command's name: `kelto send 1 --help` types "--help".
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
      std::printf("Usage: %s\n%s\n", usage_line(subcommand).c_str(),
                  std::string(subcommand.summary).c_str());
      return kOk;
    }
    const int status = subcommand.run(rest);
    // The handler has reported what is wrong by now; this adds the expected form.
    if (status == kUsage) {
      std::fprintf(stderr, "Usage: %s\n", usage_line(subcommand).c_str());
    }
    return status;
  }
  return std::nullopt;
}

std::string subcommands_usage() {
  std::string text =
      "Commands (clients of the running orchestrator; one is started if none runs, except for\n"
      "stop):\n";
  for (const Subcommand& subcommand : kSubcommands) {
    std::string line = "  " + usage_line(subcommand);
    // Summaries start at column 29, or two spaces after a longer usage: "  kelto ls" has 10
    // characters and is padded to 29, while one of 28 would grow to 30.
    line.resize(std::max<size_t>(line.size() + 2, 29), ' ');
    text += line + std::string(subcommand.summary) + "\n";
  }
  return text;
}

}  // namespace kelto::orchestrator::cli
