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

// Room for a long line's decoded strings: `bytes`, and the block that keeps them alive.
struct DecodeRoom {
  char* bytes = nullptr;
  std::shared_ptr<const char> block;
};

// Where a reader gets such room: take(size) gives at least `size` bytes that nobody else uses.
class DecodeRooms {
 public:
  virtual DecodeRoom take(std::size_t size) = 0;

 protected:
  ~DecodeRooms() = default;
};

// Reads `line` (valid UTF-8, without its line feed) into `out`, a fresh Response. False when the
// line is not such a reply or is refused: then `out` holds nothing of use and the general reader
// must read the line, which is left unchanged.
//
// `block`, when given, holds the line: a string of kSharedTextMin bytes or more is then shared
// from it, or, if it has escapes, decoded once into room taken from `rooms` (or allocated when
// there are none) and shared from there. Without `block`, lines of kSharedTextMin bytes or more
// are left to the general reader, which can leave their long strings where they were read.
bool read_flat_reply(std::string_view line, Response& out,
                     const std::shared_ptr<const char>& block = nullptr,
                     DecodeRooms* rooms = nullptr);

}  // namespace kelto::protocol
