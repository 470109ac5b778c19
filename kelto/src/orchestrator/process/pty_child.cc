/*
 * Starts a program on a new pseudo-terminal and gives the caller the master side and the pid. The
 * master is unlocked, sized and made non-blocking before the spawn, so a failure up to there
 * leaves no child behind, and the program finds its window size already set. The other functions
 * query or resize a terminal through its master, or turn a wait status into an exit code.
 */
#include "orchestrator/process/pty_child.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string>

#include "posix/file_descriptor.h"
#include "posix/spawn_settings.h"
#include "posix/system_error_text.h"

namespace kelto::orchestrator {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  // exec finds the end of argv and envp by this null. The pointers lead into `strings`, which must
  // outlive them unchanged.
  out.push_back(nullptr);
  return out;
}

// Why no terminal could be opened, naming the limit that was reached where it is one.
std::string no_terminal_text(int error) {
  const std::string what = "cannot open a terminal: ";
  if (error == EMFILE) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return what + "the orchestrator holds as many file descriptors as it may (" +
           std::to_string(limit.rlim_cur) +
           ", RLIMIT_NOFILE: ulimit -n), and each terminal takes one";
  }
  if (error == ENFILE) {
    return what + "the system holds as many open files as it allows (/proc/sys/fs/file-max)";
  }
  if (error == ENOSPC) {
    std::string max = "its limit";
    // When the file cannot be read, `max` keeps the words "its limit".
    std::ifstream("/proc/sys/kernel/pty/max") >> max;
    return what + "the system's pseudo-terminals are all in use (" + max +
           ", /proc/sys/kernel/pty/max)";
  }
  return posix::system_error_text("cannot open a terminal", error);
}

}  // namespace

protocol::Expected<PtyChild> start_on_pty(const TerminalProgram& to_start) {
  // O_NOCTTY keeps the terminal from becoming the orchestrator's own controlling terminal, and
  // O_CLOEXEC keeps the master out of programs it executes.
  posix::FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return protocol::Error{no_terminal_text(errno)};
  std::array<char, 128> slave_name{};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name.data(), slave_name.size()) != 0) {
    return protocol::Error{posix::system_error_text("cannot open a terminal", errno)};
  }
  if (!set_window_size(master.get(), to_start.cols, to_start.rows)) {
    return protocol::Error{posix::system_error_text("cannot size the terminal", errno)};
  }
  int flags = ::fcntl(master.get(), F_GETFL);
  // The flags are read first so that adding O_NONBLOCK keeps those already set.
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return protocol::Error{posix::system_error_text("cannot open a terminal", errno)};
  }

  // The child becomes a session leader first; opening the slave then makes it the controlling
  // terminal. Signals start from their defaults (we ignore SIGPIPE ourselves) and unblocked.
  posix::SpawnSettings settings;
  settings.new_session();
  settings.default_all_signals();
  settings.unblock_all_signals();
  settings.open(STDIN_FILENO, slave_name.data(), O_RDWR);
  // Output and errors share the slave just opened as standard input, so this has to follow that
  // open.
  settings.duplicate(STDIN_FILENO, STDOUT_FILENO);
  settings.duplicate(STDIN_FILENO, STDERR_FILENO);
  settings.close_from(STDERR_FILENO + 1);

  std::vector<char*> argv = pointers(to_start.argv);
  std::vector<char*> envp = pointers(to_start.env);
  pid_t pid = -1;
  const int error = settings.spawn(pid, to_start.program.c_str(), argv.data(), envp.data());
  if (error != 0)
    return protocol::Error{posix::system_error_text("cannot start " + to_start.program, error)};
  // release() gives up ownership, so the master stays open and closing it falls to the holder of
  // the PtyChild.
  return PtyChild{master.release(), pid};
}

bool set_window_size(int master, uint16_t cols, uint16_t rows) {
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
  const cc_t c = mode.c_cc[index];
  // A character disabled in the terminal's settings gives the fallback too, as an unreadable mode
  // does.
  if (c == _POSIX_VDISABLE) return fallback;
  return static_cast<char>(c);
}

int32_t exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // The shell's convention: a program killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace kelto::orchestrator
