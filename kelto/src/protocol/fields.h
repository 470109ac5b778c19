// Member tables: each record lists its JSON members once, in wire order, and the encoders and
// decoders walk that list instead of repeating a hand-written loop per record.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "protocol/expected.h"
#include "protocol/messages.h"

namespace kelto::protocol {

enum class Presence {
  kRequired,   // must be given; always written
  kDefaulted,  // takes the record's default when missing; always written
  kOptional,   // std::optional; missing or null is absent; left out when absent
  kNullable,   // like kOptional, but written as null when absent
};

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  Presence presence;
};

// required_field("id", &ScreenRead::id) and its kin: a member's entry in a table.
template <Presence P>
struct FieldOf {
  template <class Record, class T>
  constexpr Field<Record, T> operator()(std::string_view name, T Record::*member) const {
    return {name, member, P};
  }
};
inline constexpr FieldOf<Presence::kRequired> required_field;
inline constexpr FieldOf<Presence::kDefaulted> defaulted_field;
inline constexpr FieldOf<Presence::kOptional> optional_field;
inline constexpr FieldOf<Presence::kNullable> nullable_field;

// Specialised per record: kWanted names the record in "invalid type" messages and kList is the
// tuple of its Fields in wire order.
template <class Record>
struct RecordFields;

template <class Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(RecordFields<Record>::kList)>;

// The record a variant alternative's payload is read into and written from: the alternative
// itself, unless it overloads payload_of to name a record it carries.
template <class Alternative>
constexpr Alternative& payload_of(Alternative& alternative) {
  return alternative;
}
template <class Alternative>
constexpr const Alternative& payload_of(const Alternative& alternative) {
  return alternative;
}

// Calls fn(index, field) for the field called `name`; returns false when there is none.
template <class Record, class F>
bool visit_field_named(std::string_view name, F&& fn) {
  return std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        return ((field.name == name ? (fn(index, field), true) : (++index, false)) || ...);
      },
      RecordFields<Record>::kList);
}

// Integer members: any integral type but bool.
template <class T>
concept IntegerMember = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Records that have a member table.
template <class Record>
concept HasFields = requires {
  RecordFields<Record>::kList;
};

// Calls fn(field) for every field in wire order.
template <class Record, class F>
constexpr void for_each_field(F&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, RecordFields<Record>::kList);
}

// Remembers which members a decoder has met, to report repeats and then missing members.
template <class Record>
class SeenFields {
 public:
  // The error for a member met twice; otherwise marks it as met.
  std::optional<Error> mark(std::size_t index, std::string_view name) {
    if (seen_[index]) return duplicate_field(name);
    seen_[index] = true;
    return std::nullopt;
  }

  // "missing field" for the first required member, in wire order, that was never met.
  std::optional<Error> check_required() const {
    std::optional<Error> error;
    std::size_t index = 0;
    for_each_field<Record>([&](const auto& field) {
      if (!error && field.presence == Presence::kRequired && !seen_[index]) {
        error = missing_field(field.name);
      }
      ++index;
    });
    return error;
  }

 private:
  std::bitset<kFieldCount<Record>> seen_;
};

}  // namespace kelto::protocol
