// The client's side of the pipe: bytes as they arrive, cut into reads of a chosen size, split
// into lines by the reader's buffer, checked for UTF-8 and classified in place as an event, a
// reply or neither. Properties: the in-place and the copying classification agree, and whatever
// decodes encodes back to a line that decodes to the same record. The same reads then go through
// the reply reader, which checks bytes as they arrive: its callers get what the copying
// classification of each line says, and its reading ends at the first line that is not UTF-8.
// A line that the flat reader takes reads as the same reply the general classification gives.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/line_buffer.h"
#include "client/reply_reader.h"
#include "fuzz/fuzz_input.h"
#include "protocol/flat_reply.h"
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

// Read as it is and in place (where escaped strings are decoded in the line), a flat reply reads
// as the general reader reads it; a line refused in place is left as it was.
void check_flat_reply(std::string_view line) {
  protocol::Response flat;
  const bool read = protocol::read_flat_reply(line, flat);
  auto storage = std::make_shared<std::string>(line);
  protocol::Response in_place;
  const bool read_in_place = protocol::read_flat_reply_in_place(
      storage->data(), storage->size(), std::shared_ptr<const char>(storage, storage->data()),
      in_place);
  if (!read_in_place) {
    check(*storage == line, "a flat reply refused in place is left as it was");
    check(!read, "a flat reply reads alike in place");
    return;
  }
  check(read || line.size() >= protocol::kSharedTextMin, "a flat reply reads alike in place");
  const ClassifiedLine general = protocol::classify_line(line);
  check(general.is_response(), "a flat reply is a reply");
  const auto& response = std::get<protocol::Response>(general.value);
  check(in_place.req_id == response.req_id, "a flat reply in place reads the same req_id");
  check(in_place.result == response.result, "a flat reply in place reads the same result");
  if (!read) return;
  check(flat.req_id == response.req_id, "a flat reply reads the same req_id");
  check(flat.result == response.result, "a flat reply reads the same result");
}

void take_line(char* data, size_t size) {
  const std::string_view line(data, size);
  if (!protocol::is_valid_utf8(line)) {
    check(protocol::valid_utf8_prefix(line) < size, "invalid UTF-8 has a bad byte");
    return;
  }
  check(protocol::valid_utf8_prefix(line) == size, "valid UTF-8 is valid to its end");
  const std::string copy(line);
  check_flat_reply(copy);
  ClassifiedLine in_place = protocol::classify_line_in_place(data, size);
  const ClassifiedLine copied = protocol::classify_line(copy);
  check(in_place.value.index() == copied.value.index(), "in place and copied classify alike");
  check(in_place.req_id == copied.req_id, "in place and copied read the same req_id");
  check(in_place.error == copied.error, "in place and copied report the same error");
  check(in_place.value.index() != 0 || !in_place.error.empty(), "a line that is neither says why");
  check_round_trip(in_place);
}

// What the reply reader should hand the callers of req_id 0 to kIds - 1, from the copying
// classification of each line: the content or error text of the first reply naming each, and
// whether the reading goes on to the end.
constexpr uint64_t kIds = 8;
struct Deliveries {
  std::array<std::optional<std::string>, kIds> got;
  bool reading_on = true;

  // False once the reading ends.
  bool expect(std::string_view line) {
    if (!protocol::is_valid_utf8(line)) return reading_on = false;
    const ClassifiedLine classified = protocol::classify_line(line);
    std::optional<uint64_t> id = classified.req_id;
    std::string outcome = "error: invalid reply from orchestrator: " + classified.error;
    if (classified.is_response()) {
      const auto& response = std::get<protocol::Response>(classified.value);
      id = response.req_id;
      const protocol::CommandResult& result = response.result;
      outcome = result.status == protocol::CommandStatus::Success
                    ? std::string(result.content ? result.content->view() : "<none>")
                    : "error: " + result.error.value_or("");
    } else if (classified.is_event()) {
      return true;
    }
    if (id && *id < kIds && !got[*id]) got[*id] = std::move(outcome);
    return true;
  }
};

Deliveries through_reply_reader(const std::vector<std::string_view>& reads) {
  client::PendingReplies pending;
  client::ReplyReader reader(pending);
  std::array<client::ReplySlot, kIds> slots;
  for (uint64_t id = 0; id < kIds; ++id) pending.insert(id, slots[id]);
  Deliveries delivered;
  for (const std::string_view bytes : reads) {
    const asio::mutable_buffer room = reader.prepare();
    std::memcpy(room.data(), bytes.data(), bytes.size());
    if (!reader.commit(bytes.size())) {
      delivered.reading_on = false;
      break;
    }
  }
  if (delivered.reading_on) reader.end_of_stream();
  for (uint64_t id = 0; id < kIds; ++id) {
    if (!slots[id].ready()) continue;
    client::Outcome outcome = slots[id].wait();
    if (!outcome) {
      delivered.got[id] = "error: " + outcome.error();
    } else {
      const auto& content = outcome.value().content;
      delivered.got[id] = std::string(content ? content->view() : "<none>");
    }
  }
  return delivered;
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::client::LineBuffer;
  kelto::fuzz::FuzzInput input(data, size);
  const size_t read_size = 1 + input.byte() % 64 * 16;
  LineBuffer buffer;
  std::vector<std::string_view> reads;
  kelto::fuzz::Deliveries expected;
  while (!input.empty()) {
    const std::string_view chunk = input.take(read_size);
    reads.push_back(chunk);
    const asio::mutable_buffer room = buffer.prepare();
    kelto::fuzz::check(room.size() >= chunk.size(), "a read gets room for a chunk");
    std::memcpy(room.data(), chunk.data(), chunk.size());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_terminated_line()) {
      if (expected.reading_on) expected.expect(std::string_view(line->data, line->size));
      kelto::fuzz::take_line(line->data, line->size);
    }
  }
  if (auto line = buffer.terminated_rest()) {
    if (expected.reading_on) {
      expected.expect(std::string_view(line->data, line->size));
      expected.reading_on = true;  // the stream ends here whatever the last line holds
    }
    kelto::fuzz::take_line(line->data, line->size);
  }
  const kelto::fuzz::Deliveries delivered = kelto::fuzz::through_reply_reader(reads);
  kelto::fuzz::check(delivered.reading_on == expected.reading_on,
                     "the reply reader stops at the first line that is not UTF-8");
  kelto::fuzz::check(delivered.got == expected.got,
                     "the reply reader's callers get what each line says");
  return 0;
}
