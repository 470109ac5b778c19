#include "client/reply_reader.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/flat_reply.h"
#include "protocol/json_line.h"
#include "protocol/line.h"
#include "protocol/utf8.h"

namespace kelto::client {
namespace {

static_assert(LineBuffer::kSpareBytes >= 1 + protocol::kInPlacePadding);

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

asio::mutable_buffer ReplyReader::prepare() {
  asio::mutable_buffer room = input_.prepare();
  arrived_ = static_cast<char*>(room.data());
  return room;
}

bool ReplyReader::commit(std::size_t bytes) {
  check_arrived(bytes);
  input_.commit(bytes);
  while (std::optional<LineBuffer::TerminatedLine> line = input_.next_terminated_line()) {
    next_line_ += line->size + 1;
    if (!handle_line(*line, next_line_ <= checked_)) return false;
  }
  return true;
}

void ReplyReader::end_of_stream() {
  if (auto tail = input_.terminated_rest()) handle_line(*tail, false);
}

// Checks the bytes just read while they are still in the cache, together with the few before
// them that began a character the previous read cut; those are still in place, just before the
// new ones, because the buffer moves unread bytes only as a whole.
void ReplyReader::check_arrived(std::size_t bytes) {
  received_ += bytes;
  if (stuck_) return;
  const std::size_t unchecked = static_cast<std::size_t>(received_ - checked_);
  const char* const from = arrived_ + bytes - unchecked;
  const std::size_t valid = protocol::valid_utf8_prefix(std::string_view(from, unchecked));
  checked_ += valid;
  // A character is at most 4 bytes: more than 3 left over cannot be one cut by the read.
  stuck_ = unchecked - valid > 3;
}

// False when the line ends the reading: it is not valid UTF-8. A line is checked once, as it
// arrives or (unless checked then) here. The common reply, all scalars, is read as it stands
// (flat_reply.h); any other line is parsed in place, inside the input buffer. A line long enough
// to hold a long string shares the buffer's storage, so that the string reaches its caller
// without being copied, its escapes decoded in place.
bool ReplyReader::handle_line(LineBuffer::TerminatedLine line, bool checked) {
  const std::string_view text(line.data, line.size);
  if (!checked && !protocol::is_valid_utf8(text)) return false;
  if (is_blank(text)) return true;
  protocol::InPlaceSource source;
  if (line.size >= protocol::kSharedTextMin) source.block = input_.share();
  {
    protocol::Response response;
    if (source.block
            ? protocol::read_flat_reply_in_place(line.data, line.size, source.block, response)
            : protocol::read_flat_reply(text, response)) {
      deliver(std::move(response));
      return true;
    }
  }
  protocol::ClassifiedLine classified =
      protocol::classify_line_in_place(line.data, line.size, source);
  if (classified.is_event()) return true;
  if (classified.is_response()) {
    deliver(std::get<protocol::Response>(std::move(classified.value)));
  } else if (classified.req_id) {
    // Not a reply, but it names its request: fail that caller rather than leave it waiting.
    if (ReplySlot* slot = pending_.take(*classified.req_id)) {
      slot->complete(protocol::Error{"invalid reply from orchestrator: " + classified.error});
    }
  }
  return true;
}

void ReplyReader::deliver(protocol::Response&& response) {
  if (!response.req_id) return;
  ReplySlot* slot = pending_.take(*response.req_id);
  if (slot == nullptr) return;
  protocol::CommandResult& result = response.result;
  if (result.status == protocol::CommandStatus::Success) {
    slot->complete(std::move(result));
  } else {
    slot->complete(protocol::Error{result.error ? std::move(*result.error) : std::string()});
  }
}

}  // namespace kelto::client
