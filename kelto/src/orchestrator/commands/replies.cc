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

namespace {

PatternCache& pattern_cache() {
  // Handlers run on the event loop's one thread.
  static PatternCache cache;
  return cache;
}

}  // namespace

protocol::Expected<Pattern> compile_pattern(std::string_view pattern) {
  auto compiled = pattern_cache().compile(pattern);
  if (!compiled) return protocol::Error{"invalid pattern: " + compiled.error()};
  return compiled;
}

asio::awaitable<protocol::Expected<Pattern>> compile_pattern(CommandContext& context,
                                                             std::string_view pattern) {
  if (!Pattern::may_take_long_to_compile(pattern)) co_return compile_pattern(pattern);
  if (auto kept = pattern_cache().find(pattern)) co_return *std::move(kept);
  // The request's text stays in place while the request runs; the work thread gets a copy.
  auto compile = [text = std::string(pattern)] { return Pattern::compile(text); };
  auto compiled = co_await context.orchestrator.pattern_work().run(compile);
  if (!compiled) co_return protocol::Error{"invalid pattern: " + compiled.error()};
  pattern_cache().keep(pattern, compiled.value());
  co_return compiled;
}

std::string program_ended(const Session& session) {
  return "the program of terminal " + std::to_string(session.id()) + " exited with code " +
         std::to_string(session.exit_code().value_or(-1));
}

}  // namespace kelto::orchestrator
