// Small pieces the subcommands share: reading a terminal id, joining words, reporting failures,
// and making text safe to print to a person's terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelto::orchestrator::cli {

// A terminal id (1 to 4294967295), or nothing.
std::optional<uint32_t> parse_terminal_id(std::string_view text);

// The words joined by single spaces.
std::string join_words(std::span<const std::string_view> words);

// Prints "kelto: <message>" to standard error and returns kFailed.
int report_failure(const std::string& message);

// Prints "kelto: <message>" to standard error and returns kUsage.
int report_usage(const std::string& message);

}  // namespace kelto::orchestrator::cli
