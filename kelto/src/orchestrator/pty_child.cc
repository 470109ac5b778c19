/*
 * Opens a pseudo-terminal, prepares its master side and spawns a program on the slave side; the
 * other functions work on the master afterwards or decode the child's wait status. Until the spawn
 * succeeds a local owner holds the master, so each early return closes it. On success the
 * descriptor and the pid pass to the caller.
 */
#include "orchestrator/pty_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelto::orchestrator {

namespace {

std::string system_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Owns a file descriptor until released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor takes as nothing to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Builds the null-terminated array posix_spawn expects. The pointers lead into `strings`, which
// must outlive the result and stay unchanged.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

protocol::Expected<PtyChild> start_on_pty(const ChildSpec& spec) {
  // O_NOCTTY keeps this terminal from becoming our own controlling terminal; O_CLOEXEC keeps the
  // master out of programs started elsewhere in this process.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return protocol::Error{system_error("cannot open a terminal", errno)};
  std::array<char, 128> slave_name{};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name.data(), slave_name.size()) != 0) {
    return protocol::Error{system_error("cannot open a terminal", errno)};
  }
  // Done before the spawn, so the program finds the right size the first time it asks.
  if (!set_window_size(master.get(), spec.cols, spec.rows)) {
    return protocol::Error{system_error("cannot size the terminal", errno)};
  }
  // The flag belongs to the master's open file description. The child opens the slave separately,
  // so its input and output stay blocking.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return protocol::Error{system_error("cannot open a terminal", errno)};
  }

  // The child becomes a session leader first; opening the slave then makes it the controlling
  // terminal. Signals start from their defaults (we ignore SIGPIPE ourselves) and unblocked.
  SpawnSetup setup;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // The signal sets above take effect only with their flags here.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // File actions run in the order added, after the new session exists. Descriptor 0 must be opened
  // before it can be copied to 1 and 2, and the slave is opened without O_NOCTTY so that it can
  // become the controlling terminal.
  posix_spawn_file_actions_addopen(&setup.actions, 0, slave_name.data(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  // Closes whatever else the child inherited, including descriptors not marked close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> argv = pointers(spec.argv);
  std::vector<char*> envp = pointers(spec.env);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes the program as a path
  // without searching PATH.
  int error = ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            envp.data());
  if (error != 0) return protocol::Error{system_error("cannot start " + spec.program, error)};
  return PtyChild{master.release(), pid};
}

bool set_window_size(int master, uint16_t cols, uint16_t rows) {
  // Zeroed so that the pixel sizes, which are not known here, read as 0.
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(master, TIOCSWINSZ, &size) == 0;
}

pid_t foreground_group(int master) {
  return ::tcgetpgrp(master);
}

char control_char(int master, int index, char fallback) {
  struct termios mode {};
  if (::tcgetattr(master, &mode) != 0) return fallback;
  // The index is used unchecked, so it must be one of the c_cc positions such as VINTR.
  const cc_t c = mode.c_cc[index];
  if (c == _POSIX_VDISABLE) return fallback;
  return static_cast<char>(c);
}

// A program that exits with 3 gives 3; one killed by SIGKILL (9) gives 137. A status that is
// neither, such as a stopped child's, gives -1.
int32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace kelto::orchestrator
