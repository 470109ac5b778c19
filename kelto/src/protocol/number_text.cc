#include "protocol/number_text.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace kelto::protocol {
namespace {

// The power of ten of the number's leading digit, plus one: 1 for "5", 3 for "123.4", -1 for
// "0.05", 2 for "0.5e2". Exponents far beyond any double's range are clamped, which keeps the
// sign of the answer right.
int64_t decimal_magnitude(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const size_t exponent_at = text.find_first_of("eE");
  int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    constexpr int64_t kClamp = int64_t{1} << 40;
    for (char c : digits) exponent = exponent < kClamp ? exponent * 10 + (c - '0') : kClamp;
    if (negative) exponent = -exponent;
    text = text.substr(0, exponent_at);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (whole != "0") return static_cast<int64_t>(whole.size()) + exponent;
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const size_t first_digit = fraction.find_first_not_of('0');
  if (first_digit == std::string_view::npos) return 0;  // zero itself
  return exponent - static_cast<int64_t>(first_digit);
}

}  // namespace

std::optional<Value::Data> read_number(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const bool negative = !text.empty() && text[0] == '-';
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (negative) {
      int64_t value = 0;
      auto [at, error] = std::from_chars(begin, end, value);
      if (error == std::errc() && at == end) {
        // Only negative integers are signed, so every integer has one representation.
        if (value < 0) return Value::Data(value);
        return Value::Data(uint64_t{0});
      }
    } else {
      uint64_t value = 0;
      auto [at, error] = std::from_chars(begin, end, value);
      if (error == std::errc() && at == end) return Value::Data(value);
    }
  }
  double value = 0;
  auto [at, error] = std::from_chars(begin, end, value);
  if (error == std::errc() && at == end) return Value::Data(value);
  if (error != std::errc::result_out_of_range) return std::nullopt;
  if (decimal_magnitude(text) > 0) return std::nullopt;
  return Value::Data(negative ? -0.0 : 0.0);
}

}  // namespace kelto::protocol
