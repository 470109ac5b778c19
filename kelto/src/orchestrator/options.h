// The orchestrator's command line: its limits and switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelto::orchestrator {

struct Limits {
  uint32_t max_terminals = 256;
  uint32_t default_scrollback = 10'000;  // lines kept above the screen when Spawn names none
  uint32_t max_scrollback = 1'000'000;   // the most a Spawn may ask for
  size_t max_line_bytes = 64u << 20;     // a request line longer than this is refused
  // Spawn is refused while resident memory is above this, and half of it bounds what clients make
  // the orchestrator hold (memory_budget.h); 0: the machine's physical memory.
  uint64_t max_memory_mb = 1024;
};

struct Options {
  Limits limits;
  bool headless = false;     // accepted for compatibility; there is no window on Linux
  bool no_takeover = false;  // refuse Takeover
  // Exit after this many seconds with no connection and no terminal; 0 never.
  uint32_t idle_exit_seconds = 0;
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;
};

using ParsedCommandLine = std::variant<Options, ShowHelp, ShowVersion, UsageError>;

// Accepts "--name value" and "--name=value". Unknown options and bad numbers are usage errors.
ParsedCommandLine parse_command_line(const std::vector<std::string_view>& args);

std::string usage_text();

}  // namespace kelto::orchestrator
