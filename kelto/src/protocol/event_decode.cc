#include <string_view>
#include <utility>
#include <variant>

#include "protocol/line.h"
#include "protocol/line_decode.h"
#include "protocol/result_fields.h"
#include "protocol/tree_reader.h"

namespace kelto::protocol {
namespace {

static_assert(std::variant_size_v<Event> == 2);

// The variant index named by a tag value.
Expected<std::size_t> event_index(const Value& tag) {
  const auto* name = std::get_if<std::string>(&tag.data);
  if (!name) return invalid_type(tag, "variant identifier");
  if (*name == Progress::kName) return std::size_t{0};
  if (*name == TerminalOutput::kName) return std::size_t{1};
  return unknown_variant(*name, "`Progress` or `TerminalOutput`");
}

template <std::size_t I>
Expected<Event> take_payload_of(Value& payload) {
  Event event(std::in_place_index<I>);
  if (auto error = take_record(payload, std::get<I>(event))) return *std::move(error);
  return event;
}

Expected<Event> take_payload(std::size_t index, Value& payload) {
  return index == 0 ? take_payload_of<0>(payload) : take_payload_of<1>(payload);
}

// [tag, payload]
Expected<Event> take_pair(Array& items) {
  if (items.size() != 2) {
    return Error{"invalid length " + std::to_string(items.size()) +
                 ", expected adjacently tagged enum Event"};
  }
  Expected<std::size_t> index = event_index(items[0]);
  if (!index) return std::move(index).take_error();
  return take_payload(index.value(), items[1]);
}

// {"type": tag, "payload": payload} in either order. A payload met first is held and read as
// soon as the tag is known; repeats of either key are errors even after that.
Expected<Event> take_tagged(Object& members) {
  std::optional<std::size_t> index;
  bool has_type = false;
  Value* payload = nullptr;
  std::optional<Event> event;
  for (auto& [key, member] : members) {
    if (key == "type") {
      if (has_type) return duplicate_field(key);
      has_type = true;
      Expected<std::size_t> found = event_index(member);
      if (!found) return std::move(found).take_error();
      index = found.value();
    } else if (key == "payload") {
      if (payload) return duplicate_field(key);
      payload = &member;
    } else {
      continue;
    }
    if (index && payload && !event) {
      Expected<Event> read = take_payload(*index, *payload);
      if (!read) return std::move(read).take_error();
      event = std::move(read).value();
    }
  }
  if (!has_type) return missing_field("type");
  if (!payload) return missing_field("payload");
  return *std::move(event);
}

}  // namespace

Expected<Event> take_event(Value& value) {
  if (auto* items = std::get_if<Array>(&value.data)) return take_pair(*items);
  if (auto* members = std::get_if<Object>(&value.data)) return take_tagged(*members);
  return invalid_type(value, "adjacently tagged enum Event");
}

Expected<Event> decode_event(const Value& value) {
  Value copy = value;
  return take_event(copy);
}

}  // namespace kelto::protocol
