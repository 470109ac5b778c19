/*
 * Checks parsed JSON values against the C++ type of the member they fill, and stores them.
 * Overload resolution on the member's type picks the conversion; an empty optional means success.
 * Strings are moved out, so a tree can be read only once. After an error a scalar or string target
 * is unchanged, while a map or list may be partly filled.
 */
#include "protocol/tree_reader.h"

#include <cmath>
#include <limits>

namespace kelto::protocol {
namespace {

// Any integer within [min, max] of the member's type; others fail with the value and the type.
template <class Integer>
std::optional<Error> take_integer(const Value& value, std::string_view wanted, Integer& out) {
  using Limits = std::numeric_limits<Integer>;
  if (const auto* unsigned_value = std::get_if<uint64_t>(&value.data)) {
    // The maximum is never negative, so widening it to uint64_t is exact. For an int32_t target
    // 2147483647 passes and 2147483648 is refused.
    if (*unsigned_value > static_cast<uint64_t>(Limits::max())) {
      return integer_out_of_range(*unsigned_value, wanted);
    }
    out = static_cast<Integer>(*unsigned_value);
    return std::nullopt;
  }
  if (const auto* negative = std::get_if<int64_t>(&value.data)) {
    // An unsigned target drops this branch, so -1 for a u32 is reported as out of range, not as a
    // wrong type.
    if constexpr (Limits::is_signed) {
      if (*negative >= static_cast<int64_t>(Limits::min())) {
        out = static_cast<Integer>(*negative);
        return std::nullopt;
      }
    }
    return integer_out_of_range(*negative, wanted);
  }
  // A double ends here too, even a whole one: 5.0 held as a double is not accepted as an integer.
  return invalid_type(value, wanted);
}

// The float nearest to `value`; beyond the largest float's rounding boundary, infinity. (A plain
// cast of such a double is undefined.)
float nearest_float(double value) {
  // Halfway between the largest float, (2 - 2^-23) * 2^127, and 2^128. Round-to-even sends the
  // exact tie upward, hence >= in the test below.
  constexpr double kOverflow = (2.0 - 0x1p-24) * 0x1p127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= kOverflow) return value > 0 ? kInfinity : -kInfinity;
  return static_cast<float>(value);
}

}  // namespace

std::optional<Error> take_value(Value& value, bool& out) {
  const auto* flag = std::get_if<bool>(&value.data);
  if (!flag) return invalid_type(value, "a boolean");
  out = *flag;
  return std::nullopt;
}

std::optional<Error> take_value(Value& value, uint32_t& out) {
  return take_integer(value, "u32", out);
}

std::optional<Error> take_value(Value& value, uint64_t& out) {
  return take_integer(value, "u64", out);
}

std::optional<Error> take_value(Value& value, int32_t& out) {
  return take_integer(value, "i32", out);
}

std::optional<Error> take_value(Value& value, float& out) {
  if (const auto* number = std::get_if<double>(&value.data)) {
    out = nearest_float(*number);
  } else if (const auto* unsigned_value = std::get_if<uint64_t>(&value.data)) {
    // Even the largest uint64_t, about 1.8e19, is far below the float limit, so no overflow check
    // is needed; precision may be lost above 2^24.
    out = static_cast<float>(*unsigned_value);
  } else if (const auto* negative = std::get_if<int64_t>(&value.data)) {
    out = static_cast<float>(*negative);
  } else {
    return invalid_type(value, "f32");
  }
  return std::nullopt;
}

std::optional<Error> take_value(Value& value, std::string& out) {
  auto* text = std::get_if<std::string>(&value.data);
  if (!text) return invalid_type(value, "a string");
  out = std::move(*text);
  return std::nullopt;
}

std::optional<Error> take_value(Value& value, CommandStatus& out) {
  const auto* text = std::get_if<std::string>(&value.data);
  if (!text) return invalid_type(value, "enum CommandStatus");
  // The match is exact and case-sensitive: "Success" gives the unknown variant error.
  if (*text == "success") {
    out = CommandStatus::Success;
  } else if (*text == "error") {
    out = CommandStatus::Error;
  } else {
    return unknown_variant(*text, "`success` or `error`");
  }
  return std::nullopt;
}

std::optional<Error> take_value(Value& value, StringMap& out) {
  auto* members = std::get_if<Object>(&value.data);
  if (!members) return invalid_type(value, "a map");
  out.reserve(members->size());
  for (auto& [key, member] : *members) {
    auto* text = std::get_if<std::string>(&member.data);
    // The error describes the offending member, not the map; entries before it have already been
    // moved into `out`.
    if (!text) return invalid_type(member, "a string");
    // A key given twice keeps its last value, as a map insertion would.
    out.insert_or_assign(std::move(key), std::move(*text));
  }
  return std::nullopt;
}

std::optional<Error> take_value(Value& value, std::vector<StringMap>& out) {
  auto* items = std::get_if<Array>(&value.data);
  if (!items) return invalid_type(value, "a sequence");
  out.reserve(items->size());
  for (Value& item : *items) {
    // The element is appended before it is read, so a failing item stays at the end of `out`,
    // holding whatever was read of it.
    if (auto error = take_value(item, out.emplace_back())) return error;
  }
  return std::nullopt;
}

}  // namespace kelto::protocol
