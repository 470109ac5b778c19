// The reply lines most calls get, read without building a value tree: a JSON object of scalar
// members only (numbers that are whole and not negative, strings without \u escapes, booleans,
// null), such as {"req_id":7,"status":"success","duration_ms":0,"content":"..."}. Its members go
// through the same record rules as every reply (record_reader.h). Any other line, and any line
// those rules refuse, is left to the general reader (line.h), which then gives every answer and
// every message; a line this reads, the general reader reads to the same Response.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "protocol/result.h"
#include "protocol/text.h"

namespace kelto::protocol {

// Reads `line` (valid UTF-8, without its line feed) into `out`, a fresh Response. False when the
// line is not such a reply or is refused: then `out` holds nothing of use and the general reader
// must read the line. Lines of kSharedTextMin bytes or more are left to it: it can leave their
// long strings where they were read.
bool read_flat_reply(std::string_view line, Response& out);

// The same for `size` bytes at `line` that the caller lets it rewrite and that `block` holds:
// escaped strings are decoded in place, and a string of kSharedTextMin bytes or more is shared
// from the line. A line it refuses is left as it was, for the general reader.
bool read_flat_reply_in_place(char* line, std::size_t size,
                              const std::shared_ptr<const char>& block, Response& out);

}  // namespace kelto::protocol
