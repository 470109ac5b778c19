// Starting a program on a new pseudo-terminal: the child runs in its own session with the
// terminal's slave side as its controlling terminal and as its standard input, output and error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/expected.h"

namespace kelto::orchestrator {

// What a session runs on its terminal: the program, its arguments and environment, and the
// terminal's size.
struct TerminalProgram {
  std::string program;            // absolute path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct PtyChild {
  int master = -1;  // non-blocking, close-on-exec; the caller owns it
  pid_t pid = -1;   // leader of its own session and process group
};

// Errors name the program and the system's reason, e.g. "cannot start /bin/nope: No such file
// or directory".
protocol::Expected<PtyChild> start_on_pty(const TerminalProgram& to_start);

// Sets the terminal's size; the kernel tells the foreground programs with SIGWINCH.
bool set_window_size(int master, uint16_t cols, uint16_t rows);

// The terminal's foreground process group, or -1.
pid_t foreground_group(int master);

// The byte the terminal's line discipline currently takes as `index` (VINTR, VEOF, ...), or
// `fallback` when it cannot be read or is disabled.
char control_char(int master, int index, char fallback);

// The exit code of a wait status: the program's own code, or 128 + the signal that ended it.
int32_t exit_code_of(int wait_status);

}  // namespace kelto::orchestrator
