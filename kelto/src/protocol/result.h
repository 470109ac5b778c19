// The reply records: CommandResult with its 21 members, MatchEntry, the Response envelope and the
// unsolicited Event lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/command.h"
#include "protocol/text.h"

namespace kelto::protocol {

enum class CommandStatus { Success, Error };

struct MatchEntry {
  uint32_t id = 0;
  bool matched = false;
  bool certain = false;
  bool operator==(const MatchEntry&) const = default;
};

struct CommandResult {
  CommandStatus status = CommandStatus::Success;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> spawn_ms;
  std::optional<uint64_t> ready_ms;
  std::optional<uint32_t> id;
  std::optional<Text> content;
  std::optional<std::string> error;
  std::optional<std::vector<CommandResult>> sub_results;
  std::optional<std::string> version;
  std::optional<bool> running;
  std::optional<int32_t> exit_code;
  std::optional<std::vector<MatchEntry>> matches;
  std::optional<std::string> summary;
  std::optional<std::vector<StringMap>> extracted;
  std::optional<uint64_t> mem_usage_mb;
  std::optional<uint32_t> handle_count;
  std::optional<float> stall_index;
  std::optional<uint32_t> active_terminals;
  std::optional<uint32_t> pool_size;
  std::optional<uint32_t> max_terminals;
  std::optional<uint64_t> max_mem_mb;
  bool operator==(const CommandResult&) const = default;
};

// One reply line: the request identifier beside the members of the result.
struct Response {
  std::optional<uint64_t> req_id;
  CommandResult result;
};

struct Progress {
  static constexpr std::string_view kName = "Progress";
  std::optional<uint64_t> req_id;
  std::optional<std::string> token;
  float percentage = 0;
  std::string msg;
  bool operator==(const Progress&) const = default;
};

struct TerminalOutput {
  static constexpr std::string_view kName = "TerminalOutput";
  uint32_t id = 0;
  std::string content;
  bool operator==(const TerminalOutput&) const = default;
};

using Event = std::variant<Progress, TerminalOutput>;

}  // namespace kelto::protocol
