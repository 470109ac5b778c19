/*
 * Checks how one line of text becomes a value tree and then an event, a reply or neither. The
 * parser tests pin which texts are accepted, the exact value types and the byte positions in
 * errors; the classifier tests run whole lines through both steps. Later tests feed the same bytes
 * to the copying form and the in-place form and require equal results, since the second rewrites
 * its buffer and may leave long strings in it. In-place calls need a buffer of their own, with a
 * NUL and kInPlacePadding readable bytes after the text.
 */
#include "protocol/line.h"
#include "protocol/json_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

// All opening brackets come first, then as many closing ones, so depth 2 gives "[[]]" and the
// innermost array is empty. Depth 0 gives an empty string, which is not a JSON value.
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A reply whose unknown member "x" holds arrays nested so that the whole line is `depth` deep.
std::string reply_nested(size_t depth) {
  // The surrounding object is itself one level, hence depth - 1 arrays: reply_nested(127) holds
  // 126 of them. The depth must be at least 1, because the subtraction is unsigned and would wrap
  // at 0.
  return R"({"req_id":1,"status":"success","x":)" + nested_arrays(depth - 1) + "}";
}

// The nesting limit is tested from both sides: 127 levels parse and 128 do not. The last two
// refused lines reach 128 by wrapping 127 arrays in one more array or object, so both kinds of
// container must count towards the limit.
TEST(ParseLine, AcceptsOneValueWithOnlyWhiteSpaceAround) {
  const std::vector<std::string> valid = {
      "{}",       " \t{}\r\n", "{}\n", "{}\r\n",           "[]",
      "\"text\"", "0",         "null", nested_arrays(127), R"({"a":[{"b":{}}]})",
  };
  for (const auto& line : valid) {
    EXPECT_TRUE(parse_line(line).ok()) << line;
  }
  // The strings ending in the s suffix hold a NUL byte in the middle or at the end. Without the
  // suffix the literal would be cut at that NUL, and "{}\0" would turn into the valid line "{}".
  const std::vector<std::string> invalid = {
      "",
      " \r\n",
      "{} x",
      "{}{}",
      R"({"req_id":1,"status":"success"} {"req_id":2,"status":"success"})",
      "{}\f",
      "{}\v",
      "{}\0"s,
      "\xef\xbb\xbf{}",
      "{\"a\":1,}",
      "[1,]",
      "{'a':1}",
      "NaN",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"a\0b\""s,
      "\"tab\there\"",
      R"("\udc00")",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"({"\udfff":1})",
      nested_arrays(128),
      "[" + nested_arrays(127) + ",1]",
      "{\"a\":" + nested_arrays(127) + "}",
  };
  for (const auto& line : invalid) {
    Expected<Value> value = parse_line(line);
    EXPECT_FALSE(value.ok()) << line;
    if (!value.ok()) {
      EXPECT_FALSE(value.error().empty()) << line;
    }
  }
}

// Positions count from 0, but what they point at depends on the fault. The stray x is reported at
// its own offset, 3. The 128th bracket has offset 127 and is reported as 128, just past it, and
// the lone surrogate is reported at 8, the end of its 8-byte text.
TEST(ParseLine, ExplainsWhyALineDoesNotParse) {
  EXPECT_EQ(parse_line(nested_arrays(128)).error(),
            "arrays and objects nested deeper than 127 levels at byte 128");
  EXPECT_EQ(parse_line("{} x").error(), "unexpected text after the JSON value at byte 3");
  EXPECT_EQ(parse_line(R"("\udc00")").error(), "unpaired surrogate in a \\u escape at byte 8");
}

TEST(ParseLine, KeepsIntegersExactAndSignedOnlyWhenNegative) {
  struct Case {
    std::string text;
    Value::Data expected;
  };
  // The integer limits are paired with their neighbours: 18446744073709551615 is the largest
  // uint64_t and stays exact, while one more becomes a double; the same happens one below the
  // smallest int64_t. A negative sign alone does not make a value signed, since "-0" is read as
  // unsigned 0, and "1.0" stays a double though it is whole.
  const std::vector<Case> cases = {
      {"0", uint64_t{0}},
      {"-0", uint64_t{0}},
      {"42", uint64_t{42}},
      {"4294967296", uint64_t{4294967296}},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"-1", int64_t{-1}},
      {"-2147483649", int64_t{-2147483649}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"-0.5", -0.5},
      {"0.1", 0.1},
      {"true", true},
      {"null", std::monostate{}},
  };
  for (const auto& c : cases) {
    // Comparing the variants compares the alternative held as well as the number, so a uint64_t 1
    // in place of an int64_t 1 or a double 1.0 would fail here.
    EXPECT_EQ(parsed(c.text).data, c.expected) << c.text;
  }
}

TEST(ParseLine, KeepsStringsWholeAndMembersInOrder) {
  // The parser keeps both "b" members in their order, and the empty key too. Decoders rely on
  // this: a tree that merged repeated keys could not lead to "duplicate field" errors, nor let
  // readable_req_id see that two identifiers are present.
  Value value = parsed(R"({"b":"x\u0000y","a":1,"b":"\ud83d\ude00","":[]})");
  Object expected = {
      {"b", Value{"x\0y"s}},
      {"a", Value{uint64_t{1}}},
      {"b", Value{"\xf0\x9f\x98\x80"s}},
      {"", Value{Array{}}},
  };
  EXPECT_EQ(value.data, Value::Data(expected));
}

enum class Kind { kEvent, kResponse, kNeither };

// One row of the classifier table. Which members are compared depends on `kind`, as the switch in
// the test shows.
struct ClassifyCase {
  std::string line;
  Kind kind;
  std::optional<uint64_t> req_id;  // the reply's, or the one kept for a line that is neither
  std::string error;               // for a line that is neither, when it says more than "fails"
};

TEST(ClassifyLine, TriesEventThenReplyThenGivesUp) {
  // The rows follow the order of the attempts. A "Bogus" type fails as an event, yet the same line
  // is still a good reply; a valid TerminalOutput wins even with "req_id" and "status" beside it.
  // When both attempts fail, the error is the reply decoder's, which is why a broken event reports
  // a missing `status`.
  const std::vector<ClassifyCase> cases = {
      {R"({"req_id":7,"status":"success","duration_ms":12,"content":"..."})", Kind::kResponse, 7,
       ""},
      {R"({"req_id":7,"status":"success"})"
       "\r\n",
       Kind::kResponse, 7, ""},
      {R"({"status":"success"})", Kind::kResponse, std::nullopt, ""},
      {R"({"req_id":null,"status":"error"})", Kind::kResponse, std::nullopt, ""},
      {R"({"type":"Bogus","payload":1,"req_id":3,"status":"success"})", Kind::kResponse, 3, ""},
      {R"({"type":"Progress","payload":{"req_id":1,"token":null,"percentage":50,"msg":"..."}})",
       Kind::kEvent, std::nullopt, ""},
      {R"(["TerminalOutput",{"id":1,"content":"x"}])", Kind::kEvent, std::nullopt, ""},
      {R"({"type":"TerminalOutput","payload":{"id":1,"content":"x"},"req_id":4,)"
       R"("status":"success"})",
       Kind::kEvent, std::nullopt, ""},
      {R"({"type":"TerminalOutput","payload":{"id":1}})", Kind::kNeither, std::nullopt,
       "missing field `status`"},
      {R"({"type":"Progress","payload":{"percentage":"50","msg":""}})", Kind::kNeither,
       std::nullopt, "missing field `status`"},
      {R"({"req_id":7,"status":"ok"})", Kind::kNeither, 7,
       "unknown variant `ok`, expected `success` or `error`"},
      {R"({"req_id":7,"duration_ms":1})", Kind::kNeither, 7, "missing field `status`"},
      {R"({"req_id":3,"status":"success","id":-1})", Kind::kNeither, 3,
       "invalid value: integer `-1`, expected u32"},
      {R"({"req_id":3,"status":"success","status":"success"})", Kind::kNeither, 3,
       "duplicate field `status`"},
      {R"({"req_id":1,"req_id":2,"status":"success"})", Kind::kNeither, std::nullopt,
       "duplicate field `req_id`"},
      {R"({"req_id":-1,"status":"success"})", Kind::kNeither, std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"req_id":"5","status":"success"})", Kind::kNeither, std::nullopt, ""},
      // A line that breaks after its req_id still names the caller it was meant for.
      {R"({"req_id":5,"status":"success"} x)", Kind::kNeither, 5, ""},
      {R"({"req_id":5,"status":"success"}{"req_id":6,"status":"success"})", Kind::kNeither, 5, ""},
      {R"({"req_id":8,"status":"success","content":"\ud800"})", Kind::kNeither, 8, ""},
      {R"({"req_id":9,"status":"success","content":"\udc00"})", Kind::kNeither, 9, ""},
      {R"({"status":"success","content":"\ud800","req_id":9})", Kind::kNeither, std::nullopt, ""},
      {"", Kind::kNeither, std::nullopt, ""},
      {" \r\n", Kind::kNeither, std::nullopt, ""},
      {"[1,2]", Kind::kNeither, std::nullopt, ""},
      {reply_nested(127), Kind::kResponse, 1, ""},
      {reply_nested(128), Kind::kNeither, 1, ""},
  };
  for (const auto& c : cases) {
    ClassifiedLine classified = classify_line(c.line);
    switch (c.kind) {
      case Kind::kEvent:
        // The row's req_id is not compared for events, because the classifier returns an event
        // without filling that member, even if the line carries one.
        EXPECT_TRUE(classified.is_event()) << c.line << ": " << classified.error;
        break;
      case Kind::kResponse:
        // This must stop the test on failure: std::get on the next line throws when the variant
        // holds something else.
        ASSERT_TRUE(classified.is_response()) << c.line << ": " << classified.error;
        EXPECT_EQ(std::get<Response>(classified.value).req_id, c.req_id) << c.line;
        break;
      case Kind::kNeither:
        EXPECT_FALSE(classified.is_event() || classified.is_response()) << c.line;
        EXPECT_EQ(classified.req_id, c.req_id) << c.line;
        EXPECT_FALSE(classified.error.empty()) << c.line;
        // An empty expected text means only that some error has to be given, not that its wording
        // is left blank.
        if (!c.error.empty()) {
          EXPECT_EQ(classified.error, c.error) << c.line;
        }
        break;
    }
  }
}

TEST(ClassifyLine, DeliversTheDecodedRecords) {
  // The raw literal holds two backslashes, which JSON reads as one escaped backslash, so the
  // decoded content is the four characters C:\>.
  ClassifiedLine reply = classify_line(R"({"req_id":2,"status":"success","content":"C:\\>"})");
  ASSERT_TRUE(reply.is_response());
  const Response& response = std::get<Response>(reply.value);
  EXPECT_EQ(response.result.status, CommandStatus::Success);
  EXPECT_EQ(response.result.content, "C:\\>");

  // Here "payload" precedes "type", and "content" precedes "id", so decoding may not depend on the
  // order of members.
  ClassifiedLine event =
      classify_line(R"({"payload":{"content":"x","id":9},"type":"TerminalOutput"})");
  ASSERT_TRUE(event.is_event());
  EXPECT_EQ(std::get<Event>(event.value), Event(TerminalOutput{.id = 9, .content = "x"}));
}

// The in-place form parses inside the caller's buffer: strings with escapes shrink in place, and
// long strings are scanned in blocks, so the results must match the copying form exactly, and a
// string that ends right at the terminating NUL must still be complete.
TEST(ClassifyLine, InPlaceGivesTheSameRecordsAsTheCopyingForm) {
  // Among these are a line cut inside a string, text after a complete reply and a NUL followed by
  // more text. They make the two forms agree on errors and on the recovered req_id, not just on
  // good records.
  const std::vector<std::string> lines = {
      R"({"req_id":2,"status":"success","content":"a\nb\"c\u00e9\ud83d\ude00"})",
      R"({"req_id":3,"status":"success","content":")" + std::string(1000, 'x') + "\"}  \r",
      R"({"req_id":4,"status":"error","error":"no such terminal"})",
      R"({"req_id":5,"status":"success"} x)",
      R"({"req_id":6,"status":"success","content":"cut)",
      R"({"payload":{"content":"x","id":9},"type":"TerminalOutput"})",
      "{\"req_id\":7,\"status\":\"success\"}\0tail"s,
  };
  for (const std::string& line : lines) {
    // Each line gets a fresh buffer, as the parse overwrites it while `line` is still needed for
    // the copying form and the messages. The size passed below leaves out the NUL and the padding.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.resize(line.size() + 1 + kInPlacePadding, '\0');
    ClassifiedLine in_place = classify_line_in_place(buffer.data(), line.size());
    ClassifiedLine copied = classify_line(line);
    ASSERT_EQ(in_place.value.index(), copied.value.index()) << line;
    if (in_place.is_event()) {
      EXPECT_EQ(std::get<Event>(in_place.value), std::get<Event>(copied.value)) << line;
    }
    if (in_place.is_response()) {
      const Response& got = std::get<Response>(in_place.value);
      const Response& want = std::get<Response>(copied.value);
      EXPECT_EQ(got.req_id, want.req_id) << line;
      EXPECT_EQ(got.result.status, want.result.status) << line;
      EXPECT_EQ(got.result.content, want.result.content) << line;
      EXPECT_EQ(got.result.error, want.result.error) << line;
    }
    EXPECT_EQ(in_place.req_id, copied.req_id) << line;
    EXPECT_EQ(in_place.error, copied.error) << line;
  }
  // The loop shows only that the two forms agree, which they would also do if both stopped at the
  // NUL. This pins the answer: bytes after a NUL count as part of the line and spoil the reply.
  EXPECT_FALSE(classify_line("{\"req_id\":7,\"status\":\"success\"}\0tail"s).is_response());
}

// With a shared block, a reply's long strings stay in it: a long content is viewed, not copied,
// and outlives every other owner of the block. Long strings read into members that keep a string
// of their own (an error, an extracted value, an event, a wrong type) are copied out as before.
TEST(ClassifyLine, LongStringsStayInTheSharedBlock) {
  // Exactly kSharedTextMin bytes, the shortest string that may stay in the block, so the boundary
  // itself is tested.
  const std::string long_text(kSharedTextMin, 'x');
  const std::string quoted = "\"" + long_text + "\"";
  const std::vector<std::string> lines = {
      R"({"req_id":1,"status":"success","content":)" + quoted + "}",
      R"({"req_id":2,"status":"success","content":"a\n\u00e9)" + long_text + R"(\"b"})",
      R"({"req_id":3,"status":"error","error":)" + quoted + "}",
      R"({"req_id":4,"status":"success","extracted":[{"v":)" + quoted + "}]}",
      R"({"req_id":5,"status":"success","id":)" + quoted + "}",
      R"({"req_id":6,"status":)" + quoted + "}",
      R"({"payload":{"content":)" + quoted + R"(,"id":9},"type":"TerminalOutput"})",
  };
  for (const std::string& line : lines) {
    auto storage = std::make_shared<std::vector<char>>(line.begin(), line.end());
    storage->resize(line.size() + 1 + kInPlacePadding, '\0');
    // This pointer shares ownership of the vector but points at its bytes, so holding `block`
    // keeps the whole buffer alive. The vector must not be resized from here on, since that could
    // move the bytes away from under the views.
    std::shared_ptr<const char> block(storage, storage->data());
    ClassifiedLine shared = classify_line_in_place(storage->data(), line.size(), {block});
    ClassifiedLine copied = classify_line(line);
    ASSERT_EQ(shared.value.index(), copied.value.index()) << line.substr(0, 60);
    EXPECT_EQ(shared.error, copied.error) << line.substr(0, 60);
    if (shared.is_event()) {
      EXPECT_EQ(std::get<Event>(shared.value), std::get<Event>(copied.value));
    }
    if (!shared.is_response()) continue;
    const CommandResult& got = std::get<Response>(shared.value).result;
    EXPECT_EQ(got, std::get<Response>(copied.value).result) << line.substr(0, 60);
    // Replies without content, such as the error reply, skip this check. For the others, the
    // address must fall inside the original line; a copied string would compare equal above and be
    // caught only here.
    if (got.content && got.content->size() >= kSharedTextMin) {
      const char* const at = got.content->data();
      EXPECT_TRUE(at >= storage->data() && at < storage->data() + line.size());
    }
  }

  // The block lives as long as the content viewing it.
  std::optional<Text> content;
  {
    // The inner scope holds the vector, the temporary source and the classified line. All of them
    // are gone at its end, so the content moved out is the last owner, and reading it afterwards
    // shows that it keeps the block alive.
    auto storage = std::make_shared<std::vector<char>>(lines[0].begin(), lines[0].end());
    storage->resize(lines[0].size() + 1 + kInPlacePadding, '\0');
    ClassifiedLine shared = classify_line_in_place(
        storage->data(), lines[0].size(), {std::shared_ptr<const char>(storage, storage->data())});
    content = std::move(std::get<Response>(shared.value).result.content);
  }
  ASSERT_TRUE(content);
  EXPECT_EQ(content->view(), long_text);
}

// Raw control characters are refused in a string at any offset, in place or copied: the block
// scan of strings once let 0x1A-0x1F through, depending on where they fell.
TEST(ParseLine, RawControlCharactersAreRefusedAtEveryOffset) {
  for (const char control : {'\x01', '\x19', '\x1a', '\x1b', '\x1f'}) {
    for (size_t offset = 0; offset < 40; ++offset) {
      const std::string line = R"({"req_id":1,"status":"success","content":")" +
                               std::string(offset, 'x') + control + "\"}";
      // The text before the content takes 42 bytes, so its first character has offset 42; with
      // five x's in front, the control character is reported at byte 47.
      const std::string expected =
          "Invalid escape character in string. at byte " + std::to_string(42 + offset);
      EXPECT_EQ(classify_line(line).error, expected) << offset;
      // Sixteen shifts start the line at each address modulo 16, so the control character meets
      // every position within a 16-byte block. The expected position stays the same because it
      // counts from the start of the text, not of the buffer.
      for (size_t shift = 0; shift < 16; ++shift) {
        std::vector<char> buffer(shift + line.size() + 1 + kInPlacePadding, '\0');
        std::copy(line.begin(), line.end(), buffer.begin() + static_cast<std::ptrdiff_t>(shift));
        ClassifiedLine in_place = classify_line_in_place(buffer.data() + shift, line.size());
        EXPECT_EQ(in_place.error, expected) << offset << " shifted by " << shift;
        EXPECT_EQ(in_place.req_id, uint64_t{1});
      }
    }
  }
}

TEST(ParseLine, InvalidUtf8IsRefusedWhereverItIs) {
  // The bad byte follows the six bytes {"a":" and so has offset 6. In the next line it stands
  // after a complete value and is still reported as invalid UTF-8, not as unexpected text.
  EXPECT_EQ(parse_line("{\"a\":\"\xff\"}").error(), "invalid UTF-8 at byte 6");
  EXPECT_EQ(parse_line("{} \xc3").error(), "invalid UTF-8 at byte 3");
  // What precedes the fault is still read, so a reply naming its request can fail that caller.
  ClassifiedLine broken =
      classify_line("{\"req_id\":8,\"status\":\"success\",\"content\":\"\xc0\"}");
  EXPECT_FALSE(broken.is_response());
  EXPECT_EQ(broken.req_id, uint64_t{8});
}

}  // namespace
}  // namespace kelto::protocol
