/*
 * Builds the error texts that decoders return when a member is missing, repeated, of the wrong
 * type or out of range. The public functions supply the fixed words and leave the variable part to
 * private helpers, which append to a string they are given or return a finished Error. Nothing is
 * shared between calls. The list made by expected_tags has the form that unknown_variant takes as
 * its `expected` text.
 */
#include "protocol/messages.h"

#include <charconv>
#include <string>
#include <type_traits>
#include <variant>

#include "protocol/encode.h"
#include "protocol/json_numbers.h"

namespace kelto::protocol {
namespace {

// Floats always show a decimal point or an exponent, so 3 and 3.0 read differently.
void append_float_text(double value, std::string& out) {
  // The shortest exact form of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308, so 32 are enough.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  out += text;
  // The letters n and i leave "nan" and "inf" alone, and e marks an exponent. A plain "3" has none
  // of these and becomes "3.0".
  if (text.find_first_of(".eEni") == std::string_view::npos) out += ".0";
}

void append_found(const Value& value, NullWording null_wording, std::string& out) {
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += null_wording == NullWording::kNull ? "null" : "Option value";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += data ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += "integer `";
          append_integer(data, out);
          out += '`';
        } else if constexpr (std::is_same_v<T, double>) {
          out += "floating point `";
          append_float_text(data, out);
          out += '`';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "string ";
          append_json_string(data, out);
        } else if constexpr (std::is_same_v<T, SharedText>) {
          // Worded like std::string above, so a message does not reveal whether the text was
          // copied or left in a shared block.
          out += "string ";
          append_json_string(data.view(), out);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "byte array";
        } else if constexpr (std::is_same_v<T, Array>) {
          out += "sequence";
        } else {
          // Stops the build if Value gains another alternative, which would otherwise be reported
          // as a map.
          static_assert(std::is_same_v<T, Object>);
          out += "map";
        }
      },
      value.data);
}

// A template, so that each overload prints its own type: casting to one common type would spoil
// either negative numbers or those above the int64_t maximum.
template <class Integer>
Error integer_out_of_range_impl(Integer value, std::string_view wanted) {
  Error error{"invalid value: integer `"};
  append_integer(value, error.message);
  error.message += "`, expected ";
  error.message += wanted;
  return error;
}

Error quoted(std::string_view before, std::string_view name, std::string_view after = {}) {
  Error error;
  // The extra 2 is for the backticks around the name.
  error.message.reserve(before.size() + name.size() + after.size() + 2);
  error.message += before;
  error.message += '`';
  error.message += name;
  error.message += '`';
  error.message += after;
  return error;
}

}  // namespace

Error missing_field(std::string_view name) {
  return quoted("missing field ", name);
}

Error duplicate_field(std::string_view name) {
  return quoted("duplicate field ", name);
}

Error invalid_type(const Value& value, std::string_view wanted, NullWording null_wording) {
  Error error{"invalid type: "};
  append_found(value, null_wording, error.message);
  error.message += ", expected ";
  error.message += wanted;
  return error;
}

Error integer_out_of_range(int64_t value, std::string_view wanted) {
  return integer_out_of_range_impl(value, wanted);
}

Error integer_out_of_range(uint64_t value, std::string_view wanted) {
  return integer_out_of_range_impl(value, wanted);
}

Error unknown_variant(std::string_view name, std::string_view expected) {
  Error error = quoted("unknown variant ", name, ", expected ");
  error.message += expected;
  return error;
}

// With two names the separator is " or " and there is no prefix; with three, "one of " comes first
// and commas follow. One name stands alone, and a count of 0 gives an empty string. `names` must
// point to at least `count` entries.
std::string expected_tags(const std::string_view* names, std::size_t count) {
  std::string text = count > 2 ? "one of " : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += count > 2 ? ", " : " or ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

}  // namespace kelto::protocol
