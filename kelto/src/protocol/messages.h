// The decoders' error texts, built in one place so that every record words them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/expected.h"
#include "protocol/value.h"

namespace kelto::protocol {

// How a null is named in "invalid type" messages: a null read from a JSON reply is "null"; the
// command decoder, which also serves Python's None, calls it "Option value".
enum class NullWording { kNull, kOptionValue };

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// "invalid type: <found>, expected <wanted>", found describing `value`: "boolean `true`",
// "integer `1`", "floating point `3.5`", "string \"abc\"", "null" or "Option value",
// "sequence", "map" or "byte array".
Error invalid_type(const Value& value, std::string_view wanted,
                   NullWording null_wording = NullWording::kNull);

// "invalid value: integer `<n>`, expected <wanted>" for an integer outside the member's range.
Error integer_out_of_range(int64_t value, std::string_view wanted);
Error integer_out_of_range(uint64_t value, std::string_view wanted);

// What an unknown variant's message says was expected of `count` names: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_tags(const std::string_view* names, std::size_t count);

// "unknown variant `<name>`, expected <expected>".
Error unknown_variant(std::string_view name, std::string_view expected);

}  // namespace kelto::protocol
