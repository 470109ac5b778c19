/*
 * Reads an event from a parsed line given as a tagged object or as a two-element array. Both forms
 * go through tagged reading and fill one Event. Reading may move strings out of the tree, so the
 * const entry point works on a copy.
 */
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/event_decode.h"
#include "protocol/result_fields.h"
#include "protocol/tagged_reader.h"
#include "protocol/value_source.h"

namespace kelto::protocol {

template <>
struct TaggedEnum<Event> {
  static constexpr std::string_view kName = "Event";
};

namespace {

// [tag, payload]
std::optional<Error> take_pair(ReplySource& source, Array& items, Event& out) {
  if (items.size() != 2) {
    return Error{"invalid length " + std::to_string(items.size()) + ", expected " +
                 std::string(kTaggedWanted<Event>)};
  }
  TaggedReader<Event, ReplySource> reader(source, out);
  // Array elements carry no names, so they are offered under the object form's: ["X",{}] reads
  // like {"type":"X","payload":{}}.
  if (auto error = reader.offer("type", &items[0])) return error;
  if (auto error = reader.offer("payload", &items[1])) return error;
  return reader.finish();
}

}  // namespace

Expected<Event> take_event(Value& value) {
  ReplySource source;
  Event event;
  auto* items = std::get_if<Array>(&value.data);
  auto error = items ? take_pair(source, *items, event) : read_tagged(source, &value, event);
  if (error) return *std::move(error);
  return event;
}

Expected<Event> decode_event(const Value& value) {
  Value copy = value;
  return take_event(copy);
}

}  // namespace kelto::protocol
