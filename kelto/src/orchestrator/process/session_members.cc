/*
 * Walks /proc once per call, keeps the processes whose session id is in the given list, and runs
 * an action on each. The public functions share that walk: one sends a signal from the action, the
 * other passes an empty action and uses the count. A process whose stat entry cannot be read, for
 * example because it ended during the walk, is skipped.
 */
#include "orchestrator/process/session_members.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kelto::orchestrator {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct ProcessState {
  char state = 0;
  pid_t session = 0;
};

// Fields 3 and 6 of /proc/<pid>/stat. The command name in parentheses may hold anything, so
// parsing starts after its last ')'.
bool read_state(int proc_fd, const char* pid, ProcessState& out) {
  // Relative to the open /proc directory, so "42" becomes "42/stat".
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "%s/stat", pid);
  const int fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1024> text{};
  // The last byte stays zero, so the text is terminated for strrchr and sscanf below.
  const ssize_t n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (n <= 0) return false;
  // For "7 (a) b) S 1 7 7" the last ')' leaves " S 1 7 7": state S, parent 1, group 7, session 7.
  const char* after_name = std::strrchr(text.data(), ')');
  if (!after_name) return false;
  int parent = 0, group = 0, session = 0;
  if (std::sscanf(after_name + 1, " %c %d %d %d", &out.state, &parent, &group, &session) != 4) {
    return false;
  }
  out.session = session;
  return true;
}

template <class Fn>
size_t for_each_live_member(std::span<const pid_t> sessions, Fn&& fn) {
  std::vector<pid_t> wanted;
  for (const pid_t session : sessions) {
    // Ids 0 and 1 are dropped: a default or failed pid must not match kernel threads, which have
    // session 0, or init's session.
    if (session > 1) wanted.push_back(session);
  }
  if (wanted.empty()) return 0;
  // Sorted for the binary search made for each process.
  std::sort(wanted.begin(), wanted.end());
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return 0;
  const int proc_fd = ::dirfd(proc.get());
  size_t live = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    ProcessState state;
    if (!read_state(proc_fd, entry->d_name, state) ||
        !std::binary_search(wanted.begin(), wanted.end(), state.session)) {
      continue;
    }
    if (state.state == 'Z' || state.state == 'X') continue;
    ++live;
    fn(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  return live;
}

}  // namespace

size_t signal_members_of(std::span<const pid_t> sessions, int signal) {
  return for_each_live_member(sessions, [signal](pid_t pid) { ::kill(pid, signal); });
}

size_t live_members_of(std::span<const pid_t> sessions) {
  return for_each_live_member(sessions, [](pid_t) {});
}

}  // namespace kelto::orchestrator
