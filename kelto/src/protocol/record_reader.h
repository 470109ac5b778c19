// The one reader of records, written against a Source of values so that every kind of tree (a
// command or reply Value tree, Python objects) is read by the same rules and yields the same
// messages.
//
// A Source presents one tree of values. Node is a cheap copyable handle to one value.
//
//   struct Source {
//     using Node = ...;
//     // Calls fn(std::string_view key, Node value) -> std::optional<Error> for each member in
//     // the map's order; returns the first error (from the source or from fn). If node is not a
//     // map, returns the source's error; `wanted` names what was expected for invalid-type
//     // messages ("struct SpawnArgs", "adjacently tagged enum SkillCommand").
//     template <class F> std::optional<Error> for_each_member(Node node, std::string_view wanted,
//                                                             F&& fn);
//     // The elements of a sequence, in order; fn(Node item) -> std::optional<Error>.
//     template <class F> std::optional<Error> for_each_item(Node node, F&& fn);
//     bool is_null(Node node);
//     std::optional<Error> read_bool(Node node, bool& out);
//     // wanted is "u16", "u32" or "u64"; max is that type's maximum.
//     std::optional<Error> read_unsigned(Node node, uint64_t max, std::string_view wanted,
//                                        uint64_t& out);
//     std::optional<Error> read_string(Node node, std::string& out);
//     std::optional<Error> read_string_map(Node node, StringMap& out);
//     // The variant name of a tagged value.
//     std::optional<Error> read_tag(Node node, std::string& out);
//   };
//
// Only the members that reply records hold need more: read_signed, read_float, read_text (see
// value_source.h); item_count, where a source has it, reserves room for a sequence's items.
//
// The rules: members are matched by name through the record's member table; unknown members are
// skipped without looking at their values, a member given twice is an error, a missing required
// member is an error, a missing or null optional member is absent, and a missing defaulted member
// keeps the record's default.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "protocol/result.h"

namespace kelto::protocol {

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, bool& out) {
  return source.read_bool(node, out);
}

// How messages name an integer member's type: "u16", "u32", "u64", "i32".
template <class Integer>
inline constexpr auto kIntegerName = [] {
  constexpr int kBits = std::numeric_limits<Integer>::digits + std::is_signed_v<Integer>;
  static_assert(kBits >= 10 && kBits < 100);
  return std::array<char, 3>{std::is_signed_v<Integer> ? 'i' : 'u',
                             static_cast<char>('0' + kBits / 10),
                             static_cast<char>('0' + kBits % 10)};
}();

template <class S, IntegerMember Integer>
std::optional<Error> read_member(S& source, typename S::Node node, Integer& out) {
  using Limits = std::numeric_limits<Integer>;
  const std::string_view wanted(kIntegerName<Integer>.data(), kIntegerName<Integer>.size());
  std::optional<Error> error;
  if constexpr (Limits::is_signed) {
    int64_t wide = 0;
    error = source.read_signed(node, Limits::min(), Limits::max(), wanted, wide);
    out = static_cast<Integer>(wide);
  } else {
    uint64_t wide = 0;
    error = source.read_unsigned(node, Limits::max(), wanted, wide);
    out = static_cast<Integer>(wide);
  }
  return error;
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, float& out) {
  return source.read_float(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, std::string& out) {
  return source.read_string(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, Text& out) {
  return source.read_string(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, StringMap& out) {
  return source.read_string_map(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, CommandStatus& out) {
  std::string text;
  if (auto error = source.read_text(node, "enum CommandStatus", text)) return error;
  if (text == "success") {
    out = CommandStatus::Success;
  } else if (text == "error") {
    out = CommandStatus::Error;
  } else {
    return unknown_variant(text, "`success` or `error`");
  }
  return std::nullopt;
}

// Defined where commands are decoded (command_reader.h).
template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, SkillCommand& out);

template <class S, HasFields Record>
std::optional<Error> read_member(S& source, typename S::Node node, Record& out);

template <class S, class T>
std::optional<Error> read_member(S& source, typename S::Node node, std::vector<T>& out) {
  if constexpr (requires { source.item_count(node); }) out.reserve(source.item_count(node));
  return source.for_each_item(
      node, [&](typename S::Node item) { return read_member(source, item, out.emplace_back()); });
}

template <class S, class T>
std::optional<Error> read_member(S& source, typename S::Node node, std::optional<T>& out) {
  if (source.is_null(node)) {
    out.reset();
    return std::nullopt;
  }
  return read_member(source, node, out.emplace());
}

// Offered the members of one map in order, fills `record` through its member table. Envelopes
// (a request or reply line) offer it the members they do not know themselves.
template <class Record, class S>
class RecordReader {
 public:
  RecordReader(S& source, Record& record) : source_(source), record_(record) {}

  std::optional<Error> offer(std::string_view key, typename S::Node value) {
    std::optional<Error> error;
    visit_field_named<Record>(key, [&](std::size_t index, const auto& field) {
      error = seen_.mark(index, field.name);
      if (!error) error = read_member(source_, value, record_.*field.member);
    });
    return error;
  }

  std::optional<Error> finish() const { return seen_.check_required(); }

 private:
  S& source_;
  Record& record_;
  SeenFields<Record> seen_;
};

// Reads the map `node` into `record`; `wanted` names the record in invalid-type messages.
template <class Record, class S>
std::optional<Error> read_record(S& source, typename S::Node node, Record& record,
                                 std::string_view wanted) {
  RecordReader<Record, S> reader(source, record);
  auto error = source.for_each_member(
      node, wanted,
      [&](std::string_view key, typename S::Node value) { return reader.offer(key, value); });
  if (error) return error;
  return reader.finish();
}

template <class S, HasFields Record>
std::optional<Error> read_member(S& source, typename S::Node node, Record& out) {
  return read_record(source, node, out, RecordFields<Record>::kWanted);
}

// An envelope's own member, which may be given once.
template <class S, class T>
std::optional<Error> read_once(S& source, typename S::Node node, std::string_view name, bool& seen,
                               T& out) {
  if (seen) return duplicate_field(name);
  seen = true;
  return read_member(source, node, out);
}

}  // namespace kelto::protocol
