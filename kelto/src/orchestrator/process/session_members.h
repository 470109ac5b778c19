// The processes of a terminal's session: its program and everything started from it that has
// not left the session, whichever process group each one is in. Closing a terminal ends them all,
// so that nothing a session started outlives it, not even a job that ignores the hang-up.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelto::orchestrator {

// Sends `signal` to every process whose session id is `session`; returns how many there were,
// not counting those that have already ended (zombies).
size_t signal_session_members(pid_t session, int signal);

// How many processes of the session still run (zombies not counted).
size_t live_session_members(pid_t session);

}  // namespace kelto::orchestrator
