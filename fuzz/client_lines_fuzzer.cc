// The client's side of the pipe: bytes as they arrive, cut into reads of a chosen size, split
// into lines by the reader's buffer, checked for UTF-8 and classified in place as an event, a
// reply or neither. Properties: the in-place and the copying classification agree, and whatever
// decodes encodes back to a line that decodes to the same record.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/line_buffer.h"
#include "fuzz/fuzz_input.h"
#include "protocol/line.h"
#include "protocol/response_encode.h"
#include "protocol/utf8.h"

namespace kelto::fuzz {
namespace {

using protocol::ClassifiedLine;

// A number too large for a float reads as infinity, which has no JSON form: it is written as
// null, and so reads back as absent.
protocol::CommandResult as_written(protocol::CommandResult result) {
  if (result.stall_index && !std::isfinite(*result.stall_index)) result.stall_index.reset();
  if (result.sub_results) {
    for (auto& sub : *result.sub_results) sub = as_written(std::move(sub));
  }
  return result;
}

void check_round_trip(const ClassifiedLine& classified) {
  std::string text;
  if (classified.is_event()) {
    const auto& event = std::get<protocol::Event>(classified.value);
    const auto* progress = std::get_if<protocol::Progress>(&event);
    if (progress && !std::isfinite(progress->percentage)) return;  // written as null
    protocol::append_event(event, text);
    const ClassifiedLine again = protocol::classify_line(text);
    check(again.is_event(), "an event encodes back to an event");
    check(std::get<protocol::Event>(again.value) == event, "an event survives a round trip");
  } else if (classified.is_response()) {
    const auto& response = std::get<protocol::Response>(classified.value);
    protocol::append_response(response, text);
    const ClassifiedLine again = protocol::classify_line(text);
    check(again.is_response(), "a reply encodes back to a reply");
    const auto& decoded = std::get<protocol::Response>(again.value);
    check(decoded.req_id == response.req_id, "a reply keeps its req_id");
    check(decoded.result == as_written(response.result), "a reply survives a round trip");
  }
}

void take_line(char* data, size_t size) {
  const std::string_view line(data, size);
  if (!protocol::is_valid_utf8(line)) {
    check(protocol::valid_utf8_prefix(line) < size, "invalid UTF-8 has a bad byte");
    return;
  }
  check(protocol::valid_utf8_prefix(line) == size, "valid UTF-8 is valid to its end");
  const std::string copy(line);
  ClassifiedLine in_place = protocol::classify_line_in_place(data, size);
  const ClassifiedLine copied = protocol::classify_line(copy);
  check(in_place.value.index() == copied.value.index(), "in place and copied classify alike");
  check(in_place.req_id == copied.req_id, "in place and copied read the same req_id");
  check(in_place.error == copied.error, "in place and copied report the same error");
  check(in_place.value.index() != 0 || !in_place.error.empty(), "a line that is neither says why");
  check_round_trip(in_place);
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::client::LineBuffer;
  kelto::fuzz::FuzzInput input(data, size);
  const size_t read_size = 1 + input.byte() % 64 * 16;
  LineBuffer buffer;
  while (!input.empty()) {
    const std::string_view chunk = input.take(read_size);
    const asio::mutable_buffer room = buffer.prepare();
    kelto::fuzz::check(room.size() >= chunk.size(), "a read gets room for a chunk");
    std::memcpy(room.data(), chunk.data(), chunk.size());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_terminated_line())
      kelto::fuzz::take_line(line->data, line->size);
  }
  if (auto line = buffer.terminated_rest()) kelto::fuzz::take_line(line->data, line->size);
  return 0;
}
