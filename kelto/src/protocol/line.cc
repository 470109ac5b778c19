#include "protocol/line.h"
#include "protocol/event_decode.h"
#include "protocol/json_line.h"
#include "protocol/result_decode.h"

#include <limits>
#include <utility>
#include <variant>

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

std::optional<uint64_t> leading_req_id(std::string_view head) {
  auto skip_space = [&head] {
    while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r')) {
      head.remove_prefix(1);
    }
  };
  auto take = [&head](std::string_view word) {
    if (!head.starts_with(word)) return false;
    head.remove_prefix(word.size());
    return true;
  };
  skip_space();
  if (!take("{")) return std::nullopt;
  skip_space();
  if (!take("\"req_id\"")) return std::nullopt;
  skip_space();
  if (!take(":")) return std::nullopt;
  skip_space();
  if (head.empty() || head[0] < '0' || head[0] > '9') return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : head) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  // JSON has no leading zeros; the number must also end inside what we were given.
  if (digits > 1 && head[0] == '0') return std::nullopt;
  if (digits == head.size()) return std::nullopt;
  return value;
}

namespace {

// An event is a pair or an object with a "type"; any other line fails as one without a change to
// the tree, so only these are tried (a reply would fail, building an error for nothing).
bool may_be_event(const Value& value) {
  if (std::holds_alternative<Array>(value.data)) return true;
  const auto* members = std::get_if<Object>(&value.data);
  if (!members) return true;
  for (const auto& [key, member] : *members) {
    if (key == "type") return true;
  }
  return false;
}

ClassifiedLine classify_parsed(Expected<Value> parsed, Value& partial) {
  ClassifiedLine classified;
  if (!parsed) {
    classified.req_id = readable_req_id(partial);
    classified.error = std::move(parsed).take_error().message;
    return classified;
  }
  Value& tree = parsed.value();
  if (may_be_event(tree)) {
    if (Expected<Event> event = take_event(tree)) {
      classified.value = std::move(event).value();
      return classified;
    }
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

ClassifiedLine classify_line_in_place(char* text, std::size_t size, const InPlaceSource& source) {
  Value partial;
  Expected<Value> parsed = parse_line_in_place(text, size, &partial, ValueRole::kAny, source);
  return classify_parsed(std::move(parsed), partial);
}

}  // namespace kelto::protocol
