// One JSON line read into a Value tree, copied or in place, and what an in-place parse needs of
// the bytes as they arrive.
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
  // ready_in_place has gone over the whole line as it arrived...
  bool readied = false;
  // ...and found a \u escape in it, or may have (read only when readied).
  bool unicode_escape = true;
};

// The same for a line the caller owns and has already checked to be valid UTF-8: text[size] is
// NUL and kInPlacePadding more bytes after it are readable. Parses without copying the line and
// leaves its text rewritten. When source.block holds the line, strings of kSharedTextMin bytes or
// more are left in it as SharedText instead of being copied.
Expected<Value> parse_line_in_place(char* text, std::size_t size, Value* partial,
                                    ValueRole root_role = ValueRole::kAny,
                                    const InPlaceSource& source = {});

// What ready_in_place found.
struct Readied {
  std::size_t valid = 0;           // the longest well-formed prefix, as valid_utf8_prefix
  bool unicode_escape = false;     // the prefix may hold a \u escape
  bool ends_in_backslash = false;  // its last byte is a backslash (or, if empty, the one before)
};

// Readies bytes for an in-place parse as they arrive, while they are still in the cache: finds
// the longest prefix that is well-formed UTF-8, rewrites in it the raw control bytes that the
// parser's block scan would miss, and looks for \u escapes. `after_backslash`: the byte before
// `text` was a backslash.
Readied ready_in_place(char* text, std::size_t size, bool after_backslash);

}  // namespace kelto::protocol
