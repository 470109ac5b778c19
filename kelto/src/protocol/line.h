// Incoming lines: each is parsed once into a value tree and then classified as an event, a
// reply, or neither (event first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/expected.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

// Exactly one JSON value with only JSON white space around it, valid UTF-8, nested at most
// 127 levels deep (the outermost array or object is level 1).
Expected<Value> parse_line(std::string_view line);

Expected<Event> decode_event(const Value& value);
// Takes the tree by value so that long strings move into the result instead of being copied.
Expected<Response> decode_response(Value value);
Expected<CommandResult> decode_result(Value value);

struct ClassifiedLine {
  std::variant<std::monostate, Event, Response> value;
  // For a line that is neither: the top-level "req_id" when it could still be read, and why the
  // line did not decode as a reply. Lets the channel fail that caller instead of leaving it
  // waiting.
  std::optional<uint64_t> req_id;
  std::string error;

  bool is_event() const { return value.index() == 1; }
  bool is_response() const { return value.index() == 2; }
};

ClassifiedLine classify_line(std::string_view line);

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

// classify_line without copying the line, for a caller that owns it and has already checked that
// it is valid UTF-8: text[size] must be NUL, followed by kInPlacePadding readable bytes. The text
// is rewritten by the parse.
ClassifiedLine classify_line_in_place(char* text, std::size_t size,
                                      const InPlaceSource& source = {});

}  // namespace kelto::protocol
