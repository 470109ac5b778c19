// Turns the bytes read from the pipe into deliveries: each complete line is checked, recognised
// as an event or a reply, and a reply completes the slot of the caller waiting for it. Whoever
// reads the pipe (a leading caller, or the reader task) feeds it; one reader at a time.
#pragma once

#include <cstddef>

#include <asio/buffer.hpp>

#include "client/event_channel.h"
#include "client/line_buffer.h"
#include "client/pending_replies.h"

namespace kelto::client {

class ReplyReader {
 public:
  ReplyReader(PendingReplies& pending, EventChannel& events) : pending_(pending), events_(events) {}

  // Room for the next read.
  asio::mutable_buffer prepare() { return input_.prepare(); }

  // Hands out every line completed by `bytes` more bytes. False when the reading must end: a
  // line is not valid UTF-8.
  bool commit(std::size_t bytes);

  // At the end of the stream: a last line without a line feed still counts.
  void end_of_stream();

 private:
  bool handle_line(LineBuffer::TerminatedLine line);
  void deliver(protocol::Response&& response);

  PendingReplies& pending_;
  EventChannel& events_;
  LineBuffer input_;
};

}  // namespace kelto::client
