// Request lines that do not parse still name their request when the id came before the fault,
// so that the orchestrator can answer them instead of leaving the sender waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/command_decode.h"

namespace kelto::protocol {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(RequestLine, AFaultAfterTheIdKeepsTheId) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string head = R"({"req_id":7,"type":"ScreenWrite","payload":{"id":1,"text":")";
  const std::vector<Case> cases = {
      {head + "a\xff" + R"("}})", "invalid UTF-8 at byte 60"},
      {head + "a\xed\xa0\x80" + R"("}})", "invalid UTF-8 at byte 60"},
      {head + std::string("a\0b", 3) + R"("}})",
       "Missing a closing quotation mark in string. at byte 60"},
      {head + R"(\ud800"}})", "The surrogate pair in string is invalid. at byte 59"},
      {head + R"(\udc00"}})", "unpaired surrogate in a \\u escape at byte 66"},
      {R"({"req_id":7,"type":"Wait","payload":{"x":)" + nested(126) + "}}",
       "arrays and objects nested deeper than 127 levels at byte 167"},
      {R"({"req_id":7,"type":"Wait","payload":{"timeout_ms":1e999}})",
       "Number too big to be stored in double. at byte 50"},
      {R"({"req_id":7,"type":"Wait",)", "Missing a name for object member. at byte 26"},
      {R"({"req_id":7} trailing)", "unexpected text after the JSON value at byte 13"},
  };
  for (const auto& c : cases) {
    DecodedRequest decoded = decode_request_line(c.line);
    EXPECT_EQ(decoded.req_id, 7u) << c.line;
    ASSERT_FALSE(decoded.request.ok()) << c.line;
    EXPECT_EQ(decoded.request.error(), c.error) << c.line;
  }
}

TEST(RequestLine, AnIdThatCannotBeReadIsNotGuessed) {
  for (std::string line : {std::string(R"({"type":"Wait","req_id":)") + "\xff",
                           std::string(R"({"req_id":-7,"type":"Wait","payload":{"x":)") + "\xff",
                           std::string(R"({"req_id":7,"req_id":8,"x":)") + "\xff",
                           std::string(R"({"req_id":1e999})"), std::string("\xff")}) {
    DecodedRequest decoded = decode_request_line(line);
    EXPECT_FALSE(decoded.req_id.has_value()) << line;
    EXPECT_FALSE(decoded.request.ok()) << line;
  }
}

}  // namespace
}  // namespace kelto::protocol
