// Small helpers shared by the command handlers: error results and their common texts.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/commands/command_context.h"
#include "orchestrator/pattern.h"
#include "protocol/expected.h"
#include "protocol/result.h"

namespace kelto::orchestrator {

protocol::CommandResult error_result(std::string message);

// "no terminal with id 7"
std::string no_terminal(uint32_t id);

// The open session with this id, or null.
std::shared_ptr<Session> find_session(CommandContext& context, uint32_t id);

// A compiled pattern, or the error text "invalid pattern: " + RE2's message.
protocol::Expected<Pattern> compile_pattern(std::string_view pattern);
// The same, compiled off the event loop when compiling it may take long.
asio::awaitable<protocol::Expected<Pattern>> compile_pattern(CommandContext& context,
                                                             std::string_view pattern);

// The most records one Extract (or a Spawn's extract_pattern) gives: a pattern that matches
// nearly everywhere in a long history must not build a reply out of all proportion.
inline constexpr size_t kMaxExtractedRecords = 1'000'000;

// Extract's records of `pattern` over the screen of `session`, or its history, matched off the
// event loop when that may take long; nothing when the request was cancelled meanwhile.
asio::awaitable<std::optional<protocol::Expected<std::vector<protocol::StringMap>>>>
extract_records(CommandContext& context, const Pattern& pattern, const Session& session,
                bool history);

// A whole field of an action's text as a number: digits only, nothing left over.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// "the program of terminal 3 exited with code 1" and the like, for the end of a wait.
std::string program_ended(const Session& session);

}  // namespace kelto::orchestrator
