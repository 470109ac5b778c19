// Incoming lines: each is parsed once into a value tree and then classified as an event, a
// reply, or neither (event first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_line.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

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

// classify_line without copying the line, for a caller that owns it and has already checked that
// it is valid UTF-8: text[size] must be NUL, followed by kInPlacePadding readable bytes. The text
// is rewritten by the parse.
ClassifiedLine classify_line_in_place(char* text, std::size_t size,
                                      const InPlaceSource& source = {});

// The top-level "req_id" when the value is a map with exactly one such member holding a u64:
// enough to tell which request a line that did not decode was meant for.
std::optional<uint64_t> readable_req_id(const Value& value);

// The request id of a line that starts like every request the client writes:
// optional white space, '{', optional white space, "req_id", ':', digits. Used for lines that are
// too long to be decoded, so that their caller still gets an answer.
std::optional<uint64_t> leading_req_id(std::string_view head);

}  // namespace kelto::protocol
