// Numbers and booleans as compact JSON text, appended to a growing buffer without temporaries.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <string>

namespace kelto::protocol {

// Plain decimal: a sign only when negative, no leading zeros.
template <std::integral Integer>
void append_integer(Integer value, std::string& out) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The shortest text that reads back as the same float. JSON has no infinity or NaN, so those
// are written as null, which a reader takes as an absent value.
inline void append_float(float value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

inline void append_bool(bool value, std::string& out) {
  out += value ? "true" : "false";
}

}  // namespace kelto::protocol
