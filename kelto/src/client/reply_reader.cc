#include "client/reply_reader.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/line.h"
#include "protocol/utf8.h"

namespace kelto::client {
namespace {

static_assert(LineBuffer::kSpareBytes >= 1 + protocol::kInPlacePadding);

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

bool ReplyReader::commit(std::size_t bytes) {
  input_.commit(bytes);
  while (std::optional<LineBuffer::TerminatedLine> line = input_.next_terminated_line()) {
    if (!handle_line(*line)) return false;
  }
  return true;
}

void ReplyReader::end_of_stream() {
  if (auto tail = input_.terminated_rest()) handle_line(*tail);
}

// False when the line ends the reading: it is not valid UTF-8. The line is checked here once and
// then parsed in place, inside the input buffer. A line long enough to hold a long string shares
// the buffer's storage, so that the string reaches its caller without being copied.
bool ReplyReader::handle_line(LineBuffer::TerminatedLine line) {
  const std::string_view text(line.data, line.size);
  if (!protocol::is_valid_utf8(text)) return false;
  if (is_blank(text)) return true;
  std::shared_ptr<const char> block;
  if (line.size >= protocol::kSharedTextMin) block = input_.share();
  protocol::ClassifiedLine classified =
      protocol::classify_line_in_place(line.data, line.size, block);
  if (classified.is_event()) {
    events_.publish(std::get<protocol::Event>(std::move(classified.value)));
  } else if (classified.is_response()) {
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
