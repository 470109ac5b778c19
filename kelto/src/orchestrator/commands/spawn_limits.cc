/*
 * Checks the title, the command and then the environment against their limits, and returns the
 * text for the first one that is too long.
 */
#include "orchestrator/commands/spawn_limits.h"

namespace kelto::orchestrator {

namespace {

std::optional<std::string> check_length(const std::string& what, size_t bytes, size_t limit) {
  // The limit itself is allowed: a title of 4096 bytes passes, one of 4097 is refused.
  if (bytes <= limit) return std::nullopt;
  return what + " is " + std::to_string(bytes) + " bytes long, above the limit of " +
         std::to_string(limit) + " bytes";
}

}  // namespace

std::optional<std::string> check_spawn_strings(const protocol::SpawnArgs& args) {
  if (auto error = check_length("title", args.title.size(), kMaxTitleBytes)) return error;
  if (args.command) {
    if (auto error = check_length("command", args.command->size(), kMaxCommandBytes)) {
      return error;
    }
  }
  if (args.env) {
    size_t total = 0;
    for (const auto& [name, value] : *args.env) {
      // Counted as NAME=value, so `TERM` with `xterm` is 4 + 1 + 5 = 10 bytes.
      const size_t entry = name.size() + 1 + value.size();
      // The name is cut to 64 bytes to keep an oversized one out of the error text.
      if (auto error = check_length("environment variable `" + name.substr(0, 64) + "`", entry,
                                    kMaxCommandBytes)) {
        return error;
      }
      total += entry;
    }
    if (auto error = check_length("env", total, kMaxEnvBytes)) return error;
  }
  return std::nullopt;
}

}  // namespace kelto::orchestrator
