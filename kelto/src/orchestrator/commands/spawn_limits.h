// Bounds on the strings a Spawn hands the orchestrator to keep: a terminal's title and command
// stay in memory for the terminal's life and go into every List, and the command and the
// environment are refused by the kernel beyond its own limits anyway.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/command.h"

namespace kelto::orchestrator {

inline constexpr size_t kMaxTitleBytes = 4096;
// The kernel's limit on one argument or environment string (MAX_ARG_STRLEN).
inline constexpr size_t kMaxCommandBytes = 128 * 1024;
inline constexpr size_t kMaxEnvBytes = 1024 * 1024;  // all of `env` together

// Why the Spawn's strings are refused ("title is 5000 bytes long, above the limit of 4096
// bytes"), or nothing.
std::optional<std::string> check_spawn_strings(const protocol::SpawnArgs& args);

}  // namespace kelto::orchestrator
