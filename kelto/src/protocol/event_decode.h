// Events (lines the orchestrator sends unasked) read from a parsed line.
#pragma once

#include "protocol/expected.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

Expected<Event> decode_event(const Value& value);

// Moves strings only out of the "payload" member (or the second element of the array form),
// which a reply never reads, so the tree can still be decoded as a reply if this fails.
Expected<Event> take_event(Value& value);

}  // namespace kelto::protocol
