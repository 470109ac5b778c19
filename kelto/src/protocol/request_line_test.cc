// Request lines that do not parse still name their request when the id came before the fault,
// so that the orchestrator can answer them instead of leaving the sender waiting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/command_decode.h"
#include "protocol/json_line.h"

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
      {R"({"req_id":7,"req_id":8,"x":)"
       "\xff",
       "invalid UTF-8 at byte 27"},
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
                           std::string(R"({"req_id":1e999})"), std::string("\xff")}) {
    DecodedRequest decoded = decode_request_line(line);
    EXPECT_FALSE(decoded.req_id.has_value()) << line;
    EXPECT_FALSE(decoded.request.ok()) << line;
  }
}

// A second `req_id` makes the request fail, and the error goes to the first id that is a number,
// whatever the second holds.
TEST(RequestLine, ADuplicatedIdIsAnsweredUnderTheFirst) {
  struct Case {
    std::string second;
    std::optional<uint64_t> answered;
  };
  const std::vector<Case> cases = {
      {R"("req_id":16)", 15},
      {R"("req_id":"16")", 15},
      {R"("req_id":null)", 15},
      {R"("req_id":15)", 15},
  };
  for (const auto& c : cases) {
    const std::string line =
        R"({"req_id":15,"type":"Wait","payload":{"timeout_ms":0},)" + c.second + "}";
    DecodedRequest decoded = decode_request_line(line);
    EXPECT_EQ(decoded.req_id, c.answered) << line;
    ASSERT_FALSE(decoded.request.ok()) << line;
    EXPECT_EQ(decoded.request.error(), "duplicate field `req_id`") << line;
  }
  DecodedRequest later = decode_request_line(R"({"req_id":null,"type":"Wait","req_id":9})");
  EXPECT_EQ(later.req_id, 9u);
  EXPECT_FALSE(later.request.ok());
}

}  // namespace
}  // namespace kelto::protocol

namespace kelto::protocol {
namespace {

// A request's tree keeps only what the decoder reads: unknown members are left out, and a
// container where a scalar belongs is kept as its kind, so that a huge one costs nothing.
TEST(RequestLine, TheTreeKeepsOnlyWhatTheDecoderReads) {
  struct Case {
    std::string line;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {R"({"req_id":1,"junk":[1,[2],{"a":3}],"type":"Wait","payload":{"timeout_ms":5,"x":{}}})",
       R"({"req_id":1,"type":"Wait","payload":{"timeout_ms":5}})"},
      {R"({"type":"Spawn","payload":{"title":[1,2,3],"env":{"A":"1","B":[4]},"cols":{"a":1}}})",
       R"({"type":"Spawn","payload":{"title":[],"env":{"A":"1","B":[4]},"cols":{}}})"},
      {R"({"type":"Batch","payload":{"commands":[{"type":"Wait","note":1,"payload":{"y":2}},)"
       R"([5],7]}})",
       R"({"type":"Batch","payload":{"commands":[{"type":"Wait","payload":{}},[],7]}})"},
      {R"([1,2,3])", R"([])"},
      {R"({"req_id":{"n":1},"payload":[1]})", R"({"req_id":{},"payload":[]})"},
  };
  for (const auto& c : cases) {
    Expected<Value> tree = parse_line_as(c.line, nullptr, ValueRole::kRequest);
    ASSERT_TRUE(tree.ok()) << c.line << ": " << tree.error();
    EXPECT_EQ(tree.value(), parse_line(c.kept).value()) << c.line;
  }
}

TEST(RequestLine, ValuesOfTheWrongKindAreStillNamed) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Spawn","payload":{"title":[1,2]}})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"ScreenRead","payload":{"id":{"a":1}}})", "invalid type: map, expected u32"},
      {R"([{"req_id":1}])", "invalid type: sequence, expected struct CommandRequest"},
      {R"({"type":"Wait","payload":{"timeout_ms":[)" + nested(126) + "]}}",
       "arrays and objects nested deeper than 127 levels at byte 165"},
  };
  for (const auto& c : cases) {
    DecodedRequest decoded = decode_request_line(c.line);
    ASSERT_FALSE(decoded.request.ok()) << c.line;
    EXPECT_EQ(decoded.request.error(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace kelto::protocol

namespace kelto::protocol {
namespace {

TEST(RequestLine, InPlaceDecodingGivesTheSameRequests) {
  for (std::string line :
       {std::string(R"({"req_id":3,"type":"ScreenRead","payload":{"id":2}})"),
        std::string(R"({"req_id":3,"type":"Nope","payload":{}})"),
        std::string("{\"req_id\":3,\"type\":\"x\xff\"}"),
        std::string(R"({"req_id":3,"type":"Wait","payload":{"timeout_ms":1}} x)")}) {
    DecodedRequest copied = decode_request_line(line);
    std::string padded = line + std::string(1 + kInPlacePadding, '\0');
    DecodedRequest in_place = decode_request_line_in_place(padded.data(), line.size());
    EXPECT_EQ(in_place.req_id, copied.req_id) << line;
    ASSERT_EQ(in_place.request.ok(), copied.request.ok()) << line;
    if (copied.request.ok()) {
      EXPECT_EQ(in_place.request.value().command, copied.request.value().command) << line;
    } else {
      EXPECT_EQ(in_place.request.error(), copied.request.error()) << line;
    }
  }
}

}  // namespace
}  // namespace kelto::protocol
