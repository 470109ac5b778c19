// A JSON number's text as the value tree holds it. The JSON reader checks the grammar and hands
// the text over; the conversion happens here, exactly: integers as they are while they fit 64
// bits, everything else as the nearest double.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/value.h"

namespace kelto::protocol {

// `text` is a number by JSON's grammar. An integer is uint64_t, or int64_t when negative (so
// "-0" is the unsigned 0); an integer beyond 64 bits, a fraction or an exponent gives the nearest
// double, 0 when the value is too small for one. Nothing when the value is too large for a
// double.
std::optional<Value::Data> read_number(std::string_view text);

}  // namespace kelto::protocol
