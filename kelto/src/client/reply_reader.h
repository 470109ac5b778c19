// Turns the bytes read from the pipe into deliveries: each complete line is checked, recognised
// as an event or a reply, and a reply completes the slot of the caller waiting for it. Nothing
// subscribes to events, so an event line is dropped; it is still told apart first, so that a
// line that reads as both is never taken for a reply. Whoever
// reads the pipe (a leading caller, or the reader task) feeds it; one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/buffer.hpp>

#include "client/line_buffer.h"
#include "client/pending_replies.h"

namespace kelto::client {

class ReplyReader {
 public:
  explicit ReplyReader(PendingReplies& pending) : pending_(pending) {}

  // Room for the next read.
  asio::mutable_buffer prepare();

  // Hands out every line completed by `bytes` more bytes. False when the reading must end: a
  // line is not valid UTF-8.
  bool commit(std::size_t bytes);

  // At the end of the stream: a last line without a line feed still counts.
  void end_of_stream();

 private:
  void check_arrived(std::size_t bytes);
  // `checked`: the line is known to be valid UTF-8.
  bool handle_line(LineBuffer::TerminatedLine line, bool checked);
  void deliver(protocol::Response&& response);

  PendingReplies& pending_;
  LineBuffer input_;
  // Offsets in the stream of bytes read so far. Bytes are checked to be UTF-8 as they arrive,
  // up to a character cut by the end of a read, or for good up to a sequence that is not UTF-8.
  char* arrived_ = nullptr;  // where the next read lands
  uint64_t received_ = 0;
  uint64_t checked_ = 0;
  uint64_t next_line_ = 0;  // where the next complete line starts
  bool stuck_ = false;      // checked_ stops at bytes that are not UTF-8
};

}  // namespace kelto::client
