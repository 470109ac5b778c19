/*
 * Builds the error results and texts the command handlers share, looks sessions up by id, and
 * compiles patterns through one cache that lives as long as the process.
 */
#include "orchestrator/commands/replies.h"

#include "orchestrator/pattern_cache.h"

namespace kelto::orchestrator {

protocol::CommandResult error_result(std::string message) {
  protocol::CommandResult result;
  result.status = protocol::CommandStatus::Error;
  result.error = std::move(message);
  return result;
}

std::string no_terminal(uint32_t id) {
  return "no terminal with id " + std::to_string(id);
}

std::shared_ptr<Session> find_session(CommandContext& context, uint32_t id) {
  return context.orchestrator.sessions().find(id);
}

protocol::Expected<Pattern> compile_pattern(std::string_view pattern) {
  // Handlers run on the event loop's one thread.
  static PatternCache cache;
  // The cache is shared without a lock, so a call from a second thread would race on it.
  auto compiled = cache.compile(pattern);
  if (!compiled) return protocol::Error{"invalid pattern: " + compiled.error()};
  return compiled;
}

std::string program_ended(const Session& session) {
  // An exit code that is not known shows as -1.
  return "the program of terminal " + std::to_string(session.id()) + " exited with code " +
         std::to_string(session.exit_code().value_or(-1));
}

}  // namespace kelto::orchestrator
