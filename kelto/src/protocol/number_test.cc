// Numbers beyond what 64-bit integers and the reader's own conversion handle, on both sides of
// the protocol: the orchestrator decoding a request and the client decoding a reply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/command_decode.h"
#include "protocol/json_line.h"
#include "protocol/line.h"
#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

struct NumberCase {
  std::string text;
  Value::Data expected;
};

const std::vector<NumberCase>& number_cases() {
  // Some rows need digits and exponent taken together: 1 followed by 39 zeros with e-330 is
  // 1e-291, although 1e-330 alone would underflow to 0. Others sit at the limits of double or of
  // the 64-bit integers.
  static const std::vector<NumberCase> cases = {
      {"184467440737095516155", 184467440737095516155.0},
      {"-184467440737095516155", -184467440737095516155.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"99999999999999999999999999999999999999", 1e38},
      {"123456789012345678901234567890e-10", 12345678901234567890.123456789},
      {"0.000000000000000000000000000000000000000000001", 1e-45},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.1e-2147483648", 0.0},
      {"1000000000000000000000000000000000000000e-330", 1e-291},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"-0.0", -0.0},
      {"-0", uint64_t{0}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"3.4028235677973366e38", 3.4028235677973366e38},
  };
  return cases;
}

TEST(Numbers, ReadExactlyWhateverTheirSize) {
  for (const auto& c : number_cases()) {
    Expected<Value> value = parse_line("[" + c.text + "]");
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    const Value& element = std::get<Array>(value.value().data).at(0);
    EXPECT_EQ(element.data, c.expected) << c.text;
    if (const auto* number = std::get_if<double>(&element.data)) {
      // -0.0 equals 0.0 in the comparison above, so only the sign bit shows whether "-1e-400" kept
      // its sign.
      EXPECT_EQ(std::signbit(*number), std::signbit(std::get<double>(c.expected))) << c.text;
    }
  }
}

TEST(Numbers, BeyondADoubleAreRefused) {
  // Size is judged by value, not by the exponent as written: "0.000001e315" is 1e309, and the long
  // row has 309 digits with no exponent at all.
  const std::vector<std::string> too_large = {
      "1e309", "1.8e308", "-1.8e308", "17976931348623159" + std::string(292, '0'), "0.000001e315"};
  for (const std::string& text : too_large) {
    Expected<Value> value = parse_line("[" + text + "]");
    ASSERT_FALSE(value.ok()) << text;
    // rfind from position 0 tests only for a prefix, leaving the byte position after it open.
    EXPECT_EQ(value.error().rfind("Number too big to be stored in double.", 0), 0u)
        << text << ": " << value.error();
  }
}

TEST(Numbers, RequestsNameTheValueThatWasSent) {
  DecodedRequest decoded = decode_request_line(
      R"({"req_id":1,"type":"Wait","payload":{"timeout_ms":184467440737095516155}})");
  EXPECT_EQ(decoded.req_id, 1u);
  ASSERT_FALSE(decoded.request.ok());
  // The number sent ends in 155 but the message says 160.0: it was read as the nearest double, and
  // that is what gets printed. The req_id survives the failed payload.
  EXPECT_EQ(decoded.request.error(),
            "invalid type: floating point `184467440737095516160.0`, expected u64");
}

TEST(Numbers, RepliesKeepTheNearestFloat) {
  for (const auto& c : number_cases()) {
    const double* number = std::get_if<double>(&c.expected);
    // Rows that expect an integer are skipped; only the doubles are narrowed to float here.
    if (!number) continue;
    ClassifiedLine line =
        classify_line(R"({"req_id":4,"status":"success","stall_index":)" + c.text + "}");
    ASSERT_TRUE(line.is_response()) << c.text << ": " << line.error;
    const Response& response = std::get<Response>(line.value);
    ASSERT_TRUE(response.result.stall_index.has_value()) << c.text;
    // Converting a double outside float's range is undefined in C++, so infinity is chosen by
    // hand. 3.4028235677973366e38 lies just above the largest float and takes this branch, while
    // 1e38 is cast normally.
    const float expected = std::fabs(*number) > std::numeric_limits<float>::max()
                               ? std::copysign(std::numeric_limits<float>::infinity(), *number)
                               : static_cast<float>(*number);
    EXPECT_EQ(*response.result.stall_index, expected) << c.text;
  }
}

}  // namespace
}  // namespace kelto::protocol
