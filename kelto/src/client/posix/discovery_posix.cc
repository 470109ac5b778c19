#include "client/posix/discovery_posix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "client/pipe.h"
#include "posix/spawn_settings.h"

namespace kelto::client {
namespace posix {
namespace {

using kelto::posix::SpawnSettings;

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The child is ours alone: wait for exactly its pid, never for any child.
void reap_when_it_exits(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child is only reaped when this process ends.
  }
}

std::optional<pid_t> start(const std::string& program) {
  // Output and error on the null device, input inherited.
  SpawnSettings settings;
  settings.output_to_null_device();
  settings.unblock_all_signals();
  char headless[] = "--headless";
  char no_takeover[] = "--no-takeover";
  std::string argv0 = program;
  char* argv[] = {argv0.data(), headless, no_takeover, nullptr};
  pid_t pid = -1;
  if (settings.spawn(pid, program.c_str(), argv, environ) != 0) return std::nullopt;
  reap_when_it_exits(pid);
  return pid;
}

// `dir`/kProgramName when `dir` is absolute and holds an executable file of that name.
std::optional<std::string> executable_in(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += kProgramName;
  if (!is_regular_file(path) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> installed_program(const InstalledPlaces& installed) {
  if (std::optional<std::string> found = executable_in(installed.programs_dir)) return found;
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return std::nullopt;
  std::string_view rest(search_path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (std::optional<std::string> found = executable_in(rest.substr(0, colon))) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

FoundCandidate start_found(std::string path) {
  std::optional<pid_t> pid = start(path);
  return FoundCandidate{std::move(path), pid};
}

}  // namespace

std::optional<FoundCandidate> start_first_candidate(const InstalledPlaces& installed) {
  const char* chosen = std::getenv(kOrchestratorVariable);
  if (chosen != nullptr && *chosen != '\0') return start_found(chosen);
  if (std::optional<std::string> found = installed_program(installed)) {
    return start_found(std::move(*found));
  }
  for (std::string_view candidate : kCandidates) {
    std::string path(candidate);
    if (!is_regular_file(path)) continue;
    // The bare name is the file in the current directory, never a namesake on PATH.
    if (path.find('/') == std::string::npos) path.insert(0, "./");
    return FoundCandidate{std::string(candidate), start(path)};
  }
  return std::nullopt;
}

}  // namespace posix

void discover_and_start(const InstalledPlaces& installed) {
  try {
    posix::start_first_candidate(installed);
  } catch (...) {
    // Every failure of discovery is discarded; connect goes on trying the pipe.
  }
}

}  // namespace kelto::client
