#include "protocol/line.h"

#include <utility>
#include <variant>

#include "protocol/line_decode.h"

namespace kelto::protocol {

std::optional<uint64_t> readable_req_id(const Value& value) {
  const auto* members = std::get_if<Object>(&value.data);
  if (!members) return std::nullopt;
  std::optional<uint64_t> found;
  bool seen = false;
  for (const auto& [key, member] : *members) {
    if (key != "req_id") continue;
    // Two identifiers leave it open which request the line meant.
    if (seen) return std::nullopt;
    seen = true;
    if (const auto* id = std::get_if<uint64_t>(&member.data)) found = *id;
  }
  return found;
}

namespace {

ClassifiedLine classify_parsed(Expected<Value> parsed, Value& partial) {
  ClassifiedLine classified;
  if (!parsed) {
    classified.req_id = readable_req_id(partial);
    classified.error = std::move(parsed).take_error().message;
    return classified;
  }
  Value& tree = parsed.value();
  if (Expected<Event> event = take_event(tree)) {
    classified.value = std::move(event).value();
    return classified;
  }
  Expected<Response> response = take_response(tree);
  if (response) {
    classified.value = std::move(response).value();
    return classified;
  }
  classified.req_id = readable_req_id(tree);
  classified.error = std::move(response).take_error().message;
  return classified;
}

}  // namespace

ClassifiedLine classify_line(std::string_view line) {
  Value partial;
  Expected<Value> parsed = parse_line(line, &partial);
  return classify_parsed(std::move(parsed), partial);
}

ClassifiedLine classify_line_in_place(char* text, std::size_t size) {
  Value partial;
  Expected<Value> parsed = parse_line_in_place(text, size, &partial);
  return classify_parsed(std::move(parsed), partial);
}

}  // namespace kelto::protocol
