// One JSON line read into a Value tree, copied or in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "protocol/expected.h"
#include "protocol/request_shape.h"
#include "protocol/value.h"

namespace kelto::protocol {

// Exactly one JSON value with only JSON white space around it, valid UTF-8, nested at most
// 127 levels deep (the outermost array or object is level 1).
Expected<Value> parse_line(std::string_view line);

// parse_line that, when the line is not valid JSON, leaves in *partial what was read before the
// fault: a reply whose text breaks after its "req_id" can still be matched to its caller.
Expected<Value> parse_line(std::string_view line, Value* partial);

// parse_line keeping only what a value of `root_role` needs (see request_shape.h).
Expected<Value> parse_line_as(std::string_view line, Value* partial, ValueRole root_role);

// Readable bytes a line parsed in place needs after its terminating NUL: the JSON reader scans
// 16 aligned bytes at a time and may load up to 15 bytes past the NUL.
inline constexpr std::size_t kInPlacePadding = 16;

// What a caller parsing a line in place knows of it beyond its text.
struct InPlaceSource {
  // Holds the line: a reply's long strings then stay in it instead of being copied (see Text).
  std::shared_ptr<const char> block;
};

// The same for a line the caller owns and has already checked to be valid UTF-8: text[size] is
// NUL and kInPlacePadding more bytes after it are readable. Parses without copying the line and
// leaves its text rewritten. When source.block holds the line, strings of kSharedTextMin bytes or
// more are left in it as SharedText instead of being copied.
Expected<Value> parse_line_in_place(char* text, std::size_t size, Value* partial,
                                    ValueRole root_role = ValueRole::kAny,
                                    const InPlaceSource& source = {});

}  // namespace kelto::protocol
