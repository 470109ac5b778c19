// Byte helpers shared by the responder and the floor client. Neither program parses JSON: they
// look for a known member name and read the digits after it.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// The unsigned number after the first occurrence of `key` in `line`, JSON white space between
// them allowed.
inline std::optional<uint64_t> number_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = line.data() + at + key.size();
  const char* last = line.data() + line.size();
  while (first != last && (*first == ' ' || *first == '\t' || *first == '\r' || *first == '\n')) {
    ++first;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// `size` bytes of screen-like text (80-column lines) as the body of a JSON string: every line
// feed is written as the two characters \n, so the text is longer than `size` on the wire.
inline std::string screen_text_json(uint64_t size) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.:/";
  std::string text;
  text.reserve(size + size / 80 + 1);
  for (uint64_t i = 0; i < size; ++i) {
    if (i % 80 == 79) {
      text += "\\n";
    } else {
      text += kAlphabet[i % kAlphabet.size()];
    }
  }
  return text;
}

}  // namespace bench
