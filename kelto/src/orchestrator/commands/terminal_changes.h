// ScreenControl with id 0 watches several terminals at once, so that a client with many waits
// needs one request in flight rather than one per wait:
//
//   changes:ID=STATE,...;TIMEOUT_MS[;KEY]   waits until the state of a listed terminal is not the
//                                           one given, a wake for KEY arrives or the time is up
//   changes:wake;KEY                        ends the watch with KEY now, or the next one to start
//
// Keys are the connection's own: a wake ends only watches of the connection that sent it, and the
// wakes it keeps (client_state.h) go with it.
//
// A terminal's state is a number that grows with every change of its screen and when its
// program ends; "-" stands for a state not known yet. The reply's `content` lists the listed
// terminals whose state differs now as "ID=STATE" ("ID=gone" once closed), separated by commas;
// it is empty when the wait ended without such a change.
#pragma once

#include <cstdint>
#include <string_view>

#include "orchestrator/commands/handlers.h"

namespace kelto::orchestrator {

inline constexpr std::string_view kChangesAction = "changes:";

Reply watch_terminal_changes(CommandContext& context, std::string_view request);

// The state of a terminal, as these watches and the output actions (terminal_output.h) give it.
uint64_t state_of(const Session& session);

}  // namespace kelto::orchestrator
