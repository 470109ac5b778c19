// The one reader of adjacently tagged values, {"type": <variant name>, "payload": {...}}: commands
// and events. Only the keys "type" and "payload" count, and each may appear once; a payload met
// before its tag is held (or, where the source's nodes do not stay, captured as a Value tree and
// read with strict kinds) and read as soon as the tag is known.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/expected.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "protocol/record_reader.h"
#include "protocol/value.h"
#include "protocol/value_source.h"

namespace kelto::protocol {

// Specialised per tagged enum: kName, the enum's name in messages ("SkillCommand").
template <class Variant>
struct TaggedEnum;

// The alternatives' tag texts (their kName) in declaration order.
template <class Variant>
inline constexpr auto kTagNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, Variant>::kName...};
}
(std::make_index_sequence<std::variant_size_v<Variant>>{});

// The alternative named by `name` (exact, case-sensitive), if any.
template <class Variant>
constexpr std::optional<std::size_t> tag_index(std::string_view name) {
  for (std::size_t i = 0; i < kTagNames<Variant>.size(); ++i) {
    if (kTagNames<Variant>[i] == name) return i;
  }
  return std::nullopt;
}

// "unknown variant `<name>`, expected ...".
template <class Variant>
Error unknown_tag(std::string_view name) {
  static const std::string kExpected =
      expected_tags(kTagNames<Variant>.data(), kTagNames<Variant>.size());
  return unknown_variant(name, kExpected);
}

// Texts joined at compile time, for messages that name an enum and its variants.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> chars{};
    std::size_t at = 0;
    ((std::copy(Parts.begin(), Parts.end(), chars.begin() + at), at += Parts.size()), ...);
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

namespace tagged_reader_detail {

inline constexpr std::string_view kTaggedEnum = "adjacently tagged enum ";
inline constexpr std::string_view kStructVariant = "struct variant ";
inline constexpr std::string_view kPath = "::";

// What the payload of `Alternative` is called in messages: "struct variant SkillCommand::List"
// where the alternative is its own payload record, else the payload record's own name.
template <class Variant, class Alternative>
constexpr std::string_view payload_wanted() {
  using Payload = std::remove_cvref_t<decltype(payload_of(std::declval<Alternative&>()))>;
  if constexpr (std::is_same_v<Payload, Alternative>) {
    return JoinedText<kStructVariant, TaggedEnum<Variant>::kName, kPath, Alternative::kName>::kText;
  } else {
    return RecordFields<Payload>::kWanted;
  }
}

template <class Variant, class S, std::size_t I>
std::optional<Error> read_alternative(S& source, typename S::Node payload, Variant& out) {
  using Alternative = std::variant_alternative_t<I, Variant>;
  auto& alternative = out.template emplace<I>();
  return read_record(source, payload, payload_of(alternative),
                     payload_wanted<Variant, Alternative>());
}

// The payload of the alternative with index `index`, read through a table of one reader each.
template <class Variant, class S>
std::optional<Error> read_payload(S& source, typename S::Node payload, std::size_t index,
                                  Variant& out) {
  using Reader = std::optional<Error> (*)(S&, typename S::Node, Variant&);
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_alternative<Variant, S, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return kReaders[index](source, payload, out);
}

}  // namespace tagged_reader_detail

// "adjacently tagged enum SkillCommand".
template <class Variant>
inline constexpr std::string_view kTaggedWanted =
    JoinedText<tagged_reader_detail::kTaggedEnum, TaggedEnum<Variant>::kName>::kText;

// Offered the members of one tagged map in order, fills `out`. Envelopes (the request line with
// its req_id) offer it the members they do not know themselves.
template <class Variant, class S>
class TaggedReader {
 public:
  using Node = typename S::Node;

  TaggedReader(S& source, Variant& out) : source_(source), out_(out) {}

  // Reads "type" and "payload"; every other key is skipped without looking at its value.
  std::optional<Error> offer(std::string_view key, Node value) {
    if (key == "type") return take_type(value);
    if (key == "payload") return take_payload(value);
    return std::nullopt;
  }

  std::optional<Error> finish() const {
    if (!has_type_) return missing_field("type");
    if (!has_payload_) return missing_field("payload");
    return std::nullopt;
  }

 private:
  // A source whose nodes may not outlive the member being offered captures an early payload.
  static constexpr bool kCaptures = requires(S & source, Node node) { source.capture(node); };
  struct Nothing {};

  std::optional<Error> take_type(Node value) {
    if (has_type_) return duplicate_field("type");
    has_type_ = true;
    std::string name;
    if (auto error = source_.read_tag(value, name)) return error;
    auto index = tag_index<Variant>(name);
    if (!index) return unknown_tag<Variant>(name);
    index_ = *index;
    if (!has_payload_) return std::nullopt;
    if constexpr (kCaptures) {
      ValueSource strict;
      return tagged_reader_detail::read_payload(strict, &captured_, index_, out_);
    } else {
      return tagged_reader_detail::read_payload(source_, held_, index_, out_);
    }
  }

  std::optional<Error> take_payload(Node value) {
    if (has_payload_) return duplicate_field("payload");
    has_payload_ = true;
    if (has_type_) return tagged_reader_detail::read_payload(source_, value, index_, out_);
    if constexpr (kCaptures) {
      Expected<Value> captured = source_.capture(value);
      if (!captured) return std::move(captured).take_error();
      captured_ = std::move(captured).value();
    } else {
      held_ = value;
    }
    return std::nullopt;
  }

  S& source_;
  Variant& out_;
  bool has_type_ = false;
  bool has_payload_ = false;
  std::size_t index_ = 0;
  [[no_unique_address]] std::conditional_t<kCaptures, Nothing, Node> held_{};
  [[no_unique_address]] std::conditional_t<kCaptures, Value, Nothing> captured_{};
};

// Reads the tagged map `node` into `out`.
template <class Variant, class S>
std::optional<Error> read_tagged(S& source, typename S::Node node, Variant& out) {
  TaggedReader<Variant, S> reader(source, out);
  auto error = source.for_each_member(
      node, kTaggedWanted<Variant>,
      [&](std::string_view key, typename S::Node value) { return reader.offer(key, value); });
  if (error) return error;
  return reader.finish();
}

}  // namespace kelto::protocol
