#include "protocol/value_source.h"

#include <cmath>
#include <limits>
#include <utility>

#include "protocol/utf8.h"

namespace kelto::protocol {
namespace {

// The float nearest to `value`; beyond the largest float's rounding boundary, infinity. (A plain
// cast of such a double is undefined.)
float nearest_float(double value) {
  // Halfway between the largest float, (2 - 2^-23) * 2^127, and 2^128. A tie rounds to even, here
  // upwards, so the boundary itself counts as overflow: 1e39 gives infinity and -1e39 minus
  // infinity. NaN fails the comparison and stays NaN through the cast.
  constexpr double kOverflow = (2.0 - 0x1p-24) * 0x1p127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= kOverflow) return value > 0 ? kInfinity : -kInfinity;
  return static_cast<float>(value);
}

// Moves out of a tree that is consumed, copies out of one that is kept.
template <class String>
decltype(auto) take(String& text) {
  // Const-ness comes from the tree: a const string yields a const reference, which assignment
  // copies, any other an rvalue.
  if constexpr (std::is_const_v<String>) {
    return static_cast<const std::string&>(text);
  } else {
    return std::move(text);
  }
}

}  // namespace

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_bool(Node node, bool& out) const {
  const auto* value = std::get_if<bool>(&node->data);
  if (!value) return mismatch(*node, "a boolean");
  out = *value;
  return std::nullopt;
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_unsigned(Node node, uint64_t max,
                                                     std::string_view wanted, uint64_t& out) const {
  if (const auto* value = std::get_if<uint64_t>(&node->data)) {
    if (*value > max) return integer_out_of_range(*value, wanted);
    out = *value;
    return std::nullopt;
  }
  // This alternative holds only negative integers, so no `max` could admit one: -1 is reported as
  // out of range, not as a wrong type.
  if (const auto* negative = std::get_if<int64_t>(&node->data)) {
    return integer_out_of_range(*negative, wanted);
  }
  return mismatch(*node, wanted);
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_signed(Node node, int64_t min, int64_t max,
                                                   std::string_view wanted, int64_t& out) const {
  if (const auto* value = std::get_if<uint64_t>(&node->data)) {
    // Compared as unsigned, before the cast, so a value above int64_t's range cannot wrap to a
    // negative one. `max` must not be negative.
    if (*value > static_cast<uint64_t>(max)) return integer_out_of_range(*value, wanted);
    out = static_cast<int64_t>(*value);
    return std::nullopt;
  }
  if (const auto* negative = std::get_if<int64_t>(&node->data)) {
    // A negative value can only be too low, so `max` is not checked.
    if (*negative < min) return integer_out_of_range(*negative, wanted);
    out = *negative;
    return std::nullopt;
  }
  return mismatch(*node, wanted);
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_float(Node node, float& out) const {
  if (const auto* number = std::get_if<double>(&node->data)) {
    out = nearest_float(*number);
  } else if (const auto* unsigned_value = std::get_if<uint64_t>(&node->data)) {
    // Even the largest uint64_t is far below the largest float, so integers need no overflow
    // check. Casting directly rounds once, where a detour through double could round twice.
    out = static_cast<float>(*unsigned_value);
  } else if (const auto* negative = std::get_if<int64_t>(&node->data)) {
    out = static_cast<float>(*negative);
  } else {
    return mismatch(*node, "f32");
  }
  return std::nullopt;
}

template <TreeKind Kind>
auto TreeSource<Kind>::text_of(Node node, std::string_view wanted,
                               std::optional<Error>& error) const -> String* {
  if (auto* text = std::get_if<std::string>(&node->data)) return text;
  if constexpr (kConsumes) {
    // A long string left in its block, read by a member that keeps a std::string of its own.
    if (const auto* shared = std::get_if<SharedText>(&node->data)) {
      // Copied first, because emplace destroys the SharedText being viewed. The node then owns a
      // plain string, which the returned pointer refers to.
      std::string copy(shared->view());
      return &node->data.template emplace<std::string>(std::move(copy));
    }
  } else {
    if (const auto* bytes = std::get_if<Bytes>(&node->data)) {
      if (is_valid_utf8(bytes->data)) return &bytes->data;
      error = Error{"invalid value: byte array, expected " + std::string(wanted)};
      return nullptr;
    }
  }
  error = mismatch(*node, wanted);
  return nullptr;
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_text(Node node, std::string_view wanted,
                                                 std::string& out) const {
  std::optional<Error> error;
  auto* text = text_of(node, wanted, error);
  if (!text) return error;
  out = take(*text);
  return std::nullopt;
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_string(Node node, Text& out) const {
  if constexpr (kConsumes) {
    // Must come before read_text, which would copy the shared string out of its block.
    if (auto* shared = std::get_if<SharedText>(&node->data)) {
      out = Text(std::move(*shared));
      return std::nullopt;
    }
  }
  std::string text;
  if (auto error = read_text(node, "a string", text)) return error;
  out = Text(std::move(text));
  return std::nullopt;
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_tag(Node node, std::string& out) const {
  std::optional<Error> error;
  // In a reply tree this may replace a shared string by an owned one, but the text stays readable.
  const auto* text = text_of(node, "variant identifier", error);
  if (!text) return error;
  out = *text;
  return std::nullopt;
}

template <TreeKind Kind>
std::optional<Error> TreeSource<Kind>::read_string_map(Node node, StringMap& out) const {
  auto* members = std::get_if<Object>(&node->data);
  if (!members) return mismatch(*node, "a map");
  out.reserve(members->size());
  std::optional<Error> error;
  for (auto& [key, value] : *members) {
    auto* text = text_of(&value, "a string", error);
    // Entries added before the failure stay in `out`, and in a reply tree their strings have
    // already left the tree.
    if (!text) return error;
    // A key given twice keeps its last value, as a map insertion would.
    out.insert_or_assign(take(key), take(*text));
  }
  return std::nullopt;
}

template class TreeSource<TreeKind::kCommand>;
template class TreeSource<TreeKind::kReply>;
template class TreeSource<TreeKind::kRequest>;

}  // namespace kelto::protocol
