// Reading reply and event records out of a parsed line's Value tree. Strings are moved out of the
// tree, not copied, so a reply's long content exists once. Values must have the member's exact
// kind: integers within the member's range, any number for a float, a JSON string for a string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/expected.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

std::optional<Error> take_value(Value& value, bool& out);
std::optional<Error> take_value(Value& value, uint32_t& out);
std::optional<Error> take_value(Value& value, uint64_t& out);
std::optional<Error> take_value(Value& value, int32_t& out);
std::optional<Error> take_value(Value& value, float& out);
std::optional<Error> take_value(Value& value, std::string& out);
std::optional<Error> take_value(Value& value, CommandStatus& out);
std::optional<Error> take_value(Value& value, StringMap& out);
std::optional<Error> take_value(Value& value, std::vector<StringMap>& out);

template <class Record>
std::optional<Error> take_record(Value& value, Record& out);

template <class Record>
std::optional<Error> take_value(Value& value, std::vector<Record>& out) {
  auto* items = std::get_if<Array>(&value.data);
  if (!items) return invalid_type(value, "a sequence");
  out.reserve(items->size());
  for (Value& item : *items) {
    if (auto error = take_record(item, out.emplace_back())) return error;
  }
  return std::nullopt;
}

template <class T>
std::optional<Error> take_value(Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  return take_value(value, out.emplace());
}

// Offered the members of one JSON object in order, fills `record` through its member table.
template <class Record>
class RecordTaker {
 public:
  explicit RecordTaker(Record& record) : record_(record) {}

  // Members the record does not know are skipped without looking at their values.
  std::optional<Error> offer(std::string_view key, Value& value) {
    std::optional<Error> error;
    visit_field_named<Record>(key, [&](std::size_t index, const auto& field) {
      error = seen_.mark(index, field.name);
      if (!error) error = take_value(value, record_.*field.member);
    });
    return error;
  }

  std::optional<Error> finish() const { return seen_.check_required(); }

 private:
  Record& record_;
  SeenFields<Record> seen_;
};

template <class Record>
std::optional<Error> take_record(Value& value, Record& out) {
  auto* members = std::get_if<Object>(&value.data);
  if (!members) return invalid_type(value, RecordFields<Record>::kWanted);
  RecordTaker<Record> taker(out);
  for (auto& [key, member] : *members) {
    if (auto error = taker.offer(key, member)) return error;
  }
  return taker.finish();
}

}  // namespace kelto::protocol
