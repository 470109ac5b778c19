// The one decoder of SkillCommand, written against a Source of values so that every kind of tree
// (a JSON Value tree, Python objects) is read by the same rules and yields the same messages.
//
// A Source presents one tree of values. Node is a cheap copyable handle to one value.
//
//   struct Source {
//     using Node = ...;
//     // Calls fn(std::string_view key, Node value) -> std::optional<Error> for each member in
//     // the map's order; returns the first error (from the source or from fn). If node is not a
//     // map, returns the source's error; `wanted` names what was expected for invalid-type
//     // messages ("struct variant SkillCommand::ScreenRead", "struct SpawnArgs",
//     // "struct BatchArgs", "adjacently tagged enum SkillCommand").
//     template <class F> std::optional<Error> for_each_member(Node node, std::string_view wanted,
//                                                             F&& fn);
//     // The elements of `commands`, in order; fn(Node item) -> std::optional<Error>.
//     template <class F> std::optional<Error> for_each_item(Node node, F&& fn);
//     bool is_null(Node node);
//     std::optional<Error> read_bool(Node node, bool& out);
//     // wanted is "u16", "u32" or "u64"; max is that type's maximum.
//     std::optional<Error> read_unsigned(Node node, uint64_t max, std::string_view wanted,
//                                        uint64_t& out);
//     std::optional<Error> read_string(Node node, std::string& out);
//     std::optional<Error> read_string_map(Node node, StringMap& out);  // env
//     // The variant name given as `type` (a Python source also accepts a one-key dict).
//     std::optional<Error> read_tag(Node node, std::string& out);
//     // A payload met before its tag, held as a generic tree; it is then read through the
//     // strict ValueSource.
//     Expected<Value> capture(Node node);
//   };
//
// The rules: only the keys "type" and "payload" of a command count, and each may appear once;
// a payload met before its tag is captured and read as soon as the tag is known. Payload members
// are matched by name through the record's member table; unknown members are skipped, a member
// given twice is an error, a missing required member is an error, a missing or null optional
// member is absent, and a missing defaulted member keeps the record's default.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/command.h"
#include "protocol/command_fields.h"
#include "protocol/expected.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "protocol/value.h"
#include "protocol/value_source.h"

namespace kelto::protocol {

template <class S>
Expected<SkillCommand> decode_command_from(S& source, typename S::Node node);

// Commands nest through Batch. Past this depth decoding fails instead of recursing further, so
// that a deeply nested structure handed over from Python cannot overflow the stack. (A JSON line,
// at most 127 levels deep, never holds more than 42 nested commands.)
inline constexpr int kMaxCommandNesting = 127;

// "unknown variant `<name>`, expected one of `Hello`, `Spawn`, ..., `Extract`".
Error unknown_command(std::string_view name);

namespace command_decoder_detail {

// How many commands are being decoded, one inside the other, on this thread.
inline thread_local int nesting = 0;

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, bool& out) {
  return source.read_bool(node, out);
}

template <class S, class Unsigned>
std::optional<Error> read_unsigned_member(S& source, typename S::Node node, std::string_view wanted,
                                          Unsigned& out) {
  uint64_t wide = 0;
  if (auto error = source.read_unsigned(node, std::numeric_limits<Unsigned>::max(), wanted, wide)) {
    return error;
  }
  out = static_cast<Unsigned>(wide);
  return std::nullopt;
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, uint16_t& out) {
  return read_unsigned_member(source, node, "u16", out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, uint32_t& out) {
  return read_unsigned_member(source, node, "u32", out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, uint64_t& out) {
  return read_unsigned_member(source, node, "u64", out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, std::string& out) {
  return source.read_string(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, StringMap& out) {
  return source.read_string_map(node, out);
}

template <class S>
std::optional<Error> read_member(S& source, typename S::Node node, std::vector<SkillCommand>& out) {
  return source.for_each_item(node, [&](typename S::Node item) -> std::optional<Error> {
    auto command = decode_command_from(source, item);
    if (!command) return std::move(command).take_error();
    out.push_back(std::move(command).value());
    return std::nullopt;
  });
}

template <class S, class T>
std::optional<Error> read_member(S& source, typename S::Node node, std::optional<T>& out) {
  if (source.is_null(node)) {
    out.reset();
    return std::nullopt;
  }
  return read_member(source, node, out.emplace());
}

// Reads a payload map into `record` through its member table.
template <class Record, class S>
std::optional<Error> read_record(S& source, typename S::Node node, Record& record) {
  SeenFields<Record> seen;
  auto error = source.for_each_member(
      node, RecordFields<Record>::kWanted,
      [&](std::string_view key, typename S::Node value) -> std::optional<Error> {
        std::optional<Error> member_error;
        visit_field_named<Record>(key, [&](std::size_t index, const auto& field) {
          member_error = seen.mark(index, field.name);
          if (!member_error) member_error = read_member(source, value, record.*field.member);
        });
        return member_error;
      });
  if (error) return error;
  return seen.check_required();
}

template <class S, std::size_t I>
std::optional<Error> read_variant(S& source, typename S::Node payload, SkillCommand& out) {
  std::variant_alternative_t<I, SkillCommand::Variant> variant;
  if (auto error = read_record(source, payload, payload_of(variant))) return error;
  out.value.template emplace<I>(std::move(variant));
  return std::nullopt;
}

// The payload of the variant with index `index`, read through a table of one reader per variant.
template <class S>
std::optional<Error> read_payload(S& source, typename S::Node payload, std::size_t index,
                                  SkillCommand& out) {
  using Reader = std::optional<Error> (*)(S&, typename S::Node, SkillCommand&);
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_variant<S, I>...};
  }
  (std::make_index_sequence<kCommandVariantCount>{});
  return kReaders[index](source, payload, out);
}

// Takes the members of one command map in order and builds the command. Other envelopes (the
// request line with its req_id) offer it the members they do not know themselves.
template <class S>
class CommandReader {
 public:
  using Node = typename S::Node;

  explicit CommandReader(S& source) : source_(source) {}

  // Reads "type" and "payload"; every other key is skipped without looking at its value.
  std::optional<Error> offer(std::string_view key, Node value) {
    if (key == "type") return take_type(value);
    if (key == "payload") return take_payload(value);
    return std::nullopt;
  }

  Expected<SkillCommand> finish() && {
    if (!has_type_) return missing_field("type");
    if (!has_payload_) return missing_field("payload");
    return std::move(command_);
  }

 private:
  // A ValueSource's nodes stay valid, so an early payload is held as a node, not copied.
  static constexpr bool kHoldsNodes = std::is_same_v<S, ValueSource>;
  struct Nothing {};

  std::optional<Error> take_type(Node value) {
    if (has_type_) return duplicate_field("type");
    has_type_ = true;
    std::string name;
    if (auto error = source_.read_tag(value, name)) return error;
    auto index = command_index(name);
    if (!index) return unknown_command(name);
    variant_ = *index;
    if (!has_payload_) return std::nullopt;
    if constexpr (kHoldsNodes) {
      return read_payload(source_, held_, variant_, command_);
    } else {
      ValueSource strict;
      return read_payload(strict, &captured_, variant_, command_);
    }
  }

  std::optional<Error> take_payload(Node value) {
    if (has_payload_) return duplicate_field("payload");
    has_payload_ = true;
    if (has_type_) return read_payload(source_, value, variant_, command_);
    if constexpr (kHoldsNodes) {
      held_ = value;
    } else {
      Expected<Value> captured = source_.capture(value);
      if (!captured) return std::move(captured).take_error();
      captured_ = std::move(captured).value();
    }
    return std::nullopt;
  }

  S& source_;
  bool has_type_ = false;
  bool has_payload_ = false;
  std::size_t variant_ = 0;
  [[no_unique_address]] std::conditional_t<kHoldsNodes, Node, Nothing> held_{};
  [[no_unique_address]] std::conditional_t<kHoldsNodes, Nothing, Value> captured_{};
  SkillCommand command_;
};

}  // namespace command_decoder_detail

template <class S>
Expected<SkillCommand> decode_command_from(S& source, typename S::Node node) {
  using command_decoder_detail::nesting;
  if (nesting == kMaxCommandNesting) return Error{"commands nested deeper than 127 levels"};
  struct Level {
    Level() { ++nesting; }
    ~Level() { --nesting; }
  } level;
  command_decoder_detail::CommandReader<S> reader(source);
  auto error = source.for_each_member(
      node, "adjacently tagged enum SkillCommand",
      [&](std::string_view key, typename S::Node value) { return reader.offer(key, value); });
  if (error) return *std::move(error);
  return std::move(reader).finish();
}

}  // namespace kelto::protocol
