#include "client/posix/discovery_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "client/pipe.h"

namespace kelto::client {
namespace posix {
namespace {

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

class SpawnSettings {
 public:
  SpawnSettings() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
      return;
    }
    // Output and error on the null device, input inherited. The child starts with no signal
    // blocked, whatever the calling worker thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ok_ = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
              0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0 &&
          ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnSettings() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

std::optional<pid_t> start(const std::string& program) {
  SpawnSettings settings;
  if (!settings.ok()) return std::nullopt;
  char headless[] = "--headless";
  char no_takeover[] = "--no-takeover";
  std::string argv0 = program;
  char* argv[] = {argv0.data(), headless, no_takeover, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(), argv,
                    environ) != 0) {
    return std::nullopt;
  }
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
