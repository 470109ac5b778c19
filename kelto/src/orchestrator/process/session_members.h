// The processes of a terminal's session: its program and everything started from it that has
// not left the session, whichever process group each one is in. Closing a terminal ends them all,
// so that nothing a session started outlives it, not even a job that ignores the hang-up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace kelto::orchestrator {

// Sends `signal` to every process whose session id is one of `sessions`; returns how many there
// were, not counting those that have already ended (zombies). One look at every process, however
// many sessions.
size_t signal_members_of(std::span<const pid_t> sessions, int signal);

// How many processes of these sessions still run (zombies not counted), in one look.
size_t live_members_of(std::span<const pid_t> sessions);

}  // namespace kelto::orchestrator
