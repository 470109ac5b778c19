// Replies and their results read from a parsed line.
#pragma once

#include "protocol/expected.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

// Takes the tree by value so that long strings move into the result instead of being copied.
Expected<Response> decode_response(Value value);
Expected<CommandResult> decode_result(Value value);

// decode_response that moves the strings out of a tree the caller keeps.
Expected<Response> take_response(Value& value);

}  // namespace kelto::protocol
