// Decodes long request lines on a thread of its own. Parsing a line of megabytes takes
// milliseconds to a second; on the event loop that would stall every other connection and every
// terminal meanwhile. One thread serves all connections, so that only one long line is held as
// a tree at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "protocol/command_decode.h"
#include "protocol/line.h"

namespace kelto::orchestrator {

class OffLoopDecoder {
 public:
  // Lines at least this long are decoded off the event loop; shorter ones take well under a
  // millisecond.
  static constexpr size_t kMinBytes = 256 * 1024;

  // What a line needs after it to be parsed in place: its NUL and the reader's padding.
  static constexpr size_t kSpareBytes = 1 + protocol::kInPlacePadding;

  // The line made ready for the parse, which then works in it: without a copy when the string
  // has kSpareBytes of room left.
  static std::string prepare(std::string line);

  // Decodes a prepared line on the decoding thread and resumes the caller on its own executor.
  asio::awaitable<protocol::DecodedRequest> decode(std::string padded);

 private:
  asio::thread_pool thread_{1};
};

}  // namespace kelto::orchestrator
