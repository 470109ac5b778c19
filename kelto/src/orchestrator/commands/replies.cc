#include "orchestrator/commands/replies.h"

#include "orchestrator/pattern_cache.h"

#include <optional>
#include <string>
#include <unordered_map>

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

// A pattern being compiled off the loop, and those who wait for it.
struct Compiling {
  std::optional<protocol::Expected<Pattern>> result;
  Notifier done;
};

std::unordered_map<std::string, std::shared_ptr<Compiling>>& patterns_compiling() {
  static std::unordered_map<std::string, std::shared_ptr<Compiling>> compiling;
  return compiling;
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
  // Requests for a pattern that is being compiled wait for that compile: a thousand waits for
  // the same new pattern compile it once.
  auto& compiling = patterns_compiling();
  std::string text(pattern);
  if (auto found = compiling.find(text); found != compiling.end()) {
    const auto shared = found->second;
    while (!shared->result) co_await wait_any({&shared->done}, Clock::time_point::max());
    co_return *shared->result;
  }
  auto shared = std::make_shared<Compiling>();
  compiling.emplace(text, shared);
  auto compile = [text] { return Pattern::compile(text); };
  auto compiled = co_await context.orchestrator.pattern_work().run(compile);
  compiling.erase(text);
  if (compiled) {
    pattern_cache().keep(text, compiled.value());
    shared->result.emplace(compiled.value());
  } else {
    compiled = protocol::Error{"invalid pattern: " + compiled.error()};
    shared->result.emplace(protocol::Error{compiled.error()});
  }
  shared->done.notify();
  co_return compiled;
}

std::string program_ended(const Session& session) {
  // An exit code that is not known shows as -1.
  return "the program of terminal " + std::to_string(session.id()) + " exited with code " +
         std::to_string(session.exit_code().value_or(-1));
}

}  // namespace kelto::orchestrator
