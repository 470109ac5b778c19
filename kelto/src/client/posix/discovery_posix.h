// Finding and starting the orchestrator on POSIX.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string_view>

namespace kelto::client::posix {

// Searched in this order, relative to the current directory. Only a regular file counts (links
// followed): a directory named "kelto" is the project's source folder, not the program.
inline constexpr std::array<std::string_view, 7> kCandidates = {
    "kelto",
    "target/debug/kelto",
    "target/release/kelto",
    "../target/debug/kelto",
    "../target/release/kelto",
    "kelto/target/debug/kelto",
    "kelto/target/release/kelto",
};

struct FoundCandidate {
  std::string_view path;     // as listed in kCandidates
  std::optional<pid_t> pid;  // the started process; absent when the start failed
};

// Starts the first candidate that exists with "--headless" "--no-takeover", standard input
// inherited, output and error on /dev/null, environment and directory inherited, and stops
// there whether or not the start worked. A background thread reaps the child when it exits, so
// it leaves no zombie; nothing stops it. Returns nullopt when no candidate exists.
std::optional<FoundCandidate> start_first_candidate();

}  // namespace kelto::client::posix
