// Finding and starting the orchestrator on POSIX.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "client/installed_places.h"

namespace kelto::client::posix {

// Names the orchestrator to start, bypassing the search, when set and not empty.
inline constexpr const char* kOrchestratorVariable = "KELTO_ORCHESTRATOR";

// The program's name in an installed place.
inline constexpr std::string_view kProgramName = "kelto";

// Searched last, in this order, relative to the current directory. Only a regular file counts
// (links followed): a directory named "kelto" is the project's source folder, not the program.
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
  std::string path;          // the program started: as listed in kCandidates, or as found
  std::optional<pid_t> pid;  // the started process; absent when the start failed
};

// Finds the orchestrator and starts it, looking in this order, so that a program that merely
// lies in the current directory runs only where no installed one exists:
//   1. $KELTO_ORCHESTRATOR when set and not empty, and then nothing else;
//   2. kProgramName in `installed.programs_dir`;
//   3. kProgramName in the directories of $PATH, in order;
//   4. kCandidates.
// In 2 and 3 only an executable regular file counts, and a relative directory is skipped: it
// would name a place below the current directory. The first program found is started with
// "--headless" "--no-takeover", standard input inherited, output and error on /dev/null,
// environment and directory inherited, and the search stops there whether or not the start
// worked. A background thread reaps the child when it exits, so it leaves no zombie; nothing
// stops it. Returns nullopt when nothing was found.
std::optional<FoundCandidate> start_first_candidate(const InstalledPlaces& installed);

}  // namespace kelto::client::posix
