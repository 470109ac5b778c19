// The in-place forms of the line decoders: they move strings out of a tree the caller owns, so
// that one parsed line can be tried as an event and then as a reply without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/expected.h"
#include "protocol/line.h"
#include "protocol/request_shape.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

// Moves strings only out of the "payload" member (or the second element of the array form),
// which a reply never reads, so the tree can still be decoded as a reply if this fails.
Expected<Event> take_event(Value& value);
Expected<Response> take_response(Value& value);

// parse_line that, when the line is not valid JSON, leaves in *partial what was read before the
// fault: a reply whose text breaks after its "req_id" can still be matched to its caller.
Expected<Value> parse_line(std::string_view line, Value* partial);

// parse_line keeping only what a value of `root_role` needs (see request_shape.h).
Expected<Value> parse_line_as(std::string_view line, Value* partial, ValueRole root_role);

// The same for a line the caller owns and has already checked to be valid UTF-8: text[size] is
// NUL and kInPlacePadding more bytes after it are readable. Parses without copying the line and
// leaves its text rewritten. When source.block holds the line, strings of kSharedTextMin bytes or
// more are left in it as SharedText instead of being copied.
Expected<Value> parse_line_in_place(char* text, std::size_t size, Value* partial,
                                    ValueRole root_role = ValueRole::kAny,
                                    const InPlaceSource& source = {});

// The top-level "req_id" when the value is a map with exactly one such member holding a u64:
// enough to tell which request a line that did not decode was meant for.
std::optional<uint64_t> readable_req_id(const Value& value);

// The request id of a line that starts like every request the client writes:
// optional white space, '{', optional white space, "req_id", ':', digits. Used for lines that are
// too long to be decoded, so that their caller still gets an answer.
std::optional<uint64_t> leading_req_id(std::string_view head);

}  // namespace kelto::protocol
