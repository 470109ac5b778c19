#include "protocol/flat_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/line.h"
#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

struct Case {
  std::string line;
  bool flat;  // read without a tree; otherwise left to the general reader
};

// Every line the flat reader takes must read as the general reader reads it; every other line
// must be left to the general reader, whose answer (an error, an event, another value) differs.
const Case kCases[] = {
    // The replies most calls get.
    {R"({"req_id":2,"status":"success","duration_ms":0,"content":"abcdefghijklmnop"})", true},
    {R"({"req_id":18446744073709551615,"status":"success","duration_ms":0})", true},
    {R"({"req_id":3,"status":"error","duration_ms":1,"error":"Terminal 9 not found"})", true},
    {R"({"req_id":4,"status":"success","duration_ms":0,"id":7,"running":true,"exit_code":0})",
     true},
    {R"({"req_id":5,"status":"success","duration_ms":0,"content":"a\nb\t\"c\"\\d\/e\b\f\r"})",
     true},
    {R"({"req_id":6,"status":"success","duration_ms":0,"content":"é ☃ 𝄞"})", true},
    {R"({"req_id":7,"status":"success","duration_ms":0,"content":null,"summary":"s"})", true},
    {R"({"status":"success","duration_ms":0})", true},  // no req_id: nobody's reply
    {R"({"req_id":8,"status":"success","duration_ms":0,"unknown":"x","other":12})", true},
    {R"({"req_id":9,"status":"success","duration_ms":0,"content":""})", true},
    {"{\"req_id\":10,\"status\":\"success\",\"duration_ms\":0}  \t\r", true},
    // Valid replies, but the general reader's: spaces, \u escapes, fractions, signs, nesting.
    {R"({ "req_id":11,"status":"success","duration_ms":0})", false},
    {R"({"req_id":12,"status":"success","duration_ms":0,"content":"\u00e9"})", false},
    {R"({"req_id":13,"status":"success","duration_ms":0,"stall_index":0.5})", false},
    {R"({"req_id":14,"status":"success","duration_ms":0,"stall_index":1})", false},
    {R"({"req_id":15,"status":"success","duration_ms":0,"exit_code":-1})", false},
    {R"({"req_id":16,"status":"success","duration_ms":0,"matches":[]})", false},
    {R"({"req_id":17,"status":"success","duration_ms":1e2})", false},
    // Events, which are told apart first.
    {R"({"type":"TerminalOutput","payload":{"id":1,"content":"x"}})", false},
    {R"({"req_id":18,"status":"success","duration_ms":0,"type":"x"})", false},
    // Lines the record rules or JSON refuse.
    {R"({"req_id":19,"req_id":20,"status":"success","duration_ms":0})", false},
    {R"({"req_id":21,"status":"success","status":"error","duration_ms":0})", false},
    {R"({"req_id":22,"status":"maybe","duration_ms":0})", false},
    {R"({"req_id":23,"duration_ms":0})", false},
    {R"({"req_id":24,"status":"success","duration_ms":0,"id":4294967296})", false},
    {R"({"req_id":25,"status":"success","duration_ms":0,"exit_code":2147483648})", false},
    {R"({"req_id":26,"status":"success","duration_ms":"0"})", false},
    {R"({"req_id":27,"status":"success","duration_ms":0,"running":1})", false},
    {R"({"req_id":28,"status":"success","duration_ms":0,"content":7})", false},
    {R"({"req_id":29,"status":"success","duration_ms":01})", false},
    {R"({"req_id":18446744073709551616,"status":"success","duration_ms":0})", false},
    {R"({"req_id":30,"status":"success","duration_ms":0,"content":"\x"})", false},
    {"{\"req_id\":31,\"status\":\"success\",\"duration_ms\":0,\"content\":\"a\x01\"}", false},
    {"{\"req_id\":32,\"status\":\"success\",\"duration_ms\":0,\"content\":\"a\0\"}"s, false},
    {R"({"req_id":33,"status":"success","duration_ms":0} x)", false},
    {R"({"req_id":34,"status":"success","duration_ms":0,})", false},
    {R"({"req_id":35,"status":"success","duration_ms":0)", false},
    {R"({"req_id":36,"status":"success","duration_ms":0,"content":"abc)", false},
    {R"({"req_id":37,"status":"success","duration_ms":tru})", false},
    {R"({"req_\"id":38,"status":"success","duration_ms":0})", false},
    {R"({})", false},
    {R"([1,2])", false},
    {"", false},
};

TEST(FlatReply, ReadsWhatTheGeneralReaderReadsAndLeavesItTheRest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    Response flat;
    const bool read = read_flat_reply(c.line, flat);
    EXPECT_EQ(read, c.flat);
    if (!read) continue;
    const ClassifiedLine general = classify_line(c.line);
    ASSERT_TRUE(general.is_response()) << general.error;
    const Response& expected = std::get<Response>(general.value);
    EXPECT_EQ(flat.req_id, expected.req_id);
    EXPECT_EQ(flat.result, expected.result);
  }
}

TEST(FlatReply, LeavesLongLinesToTheReaderThatKeepsTheirStringsInPlace) {
  const std::string head = R"({"req_id":2,"status":"success","duration_ms":0,"content":")";
  const std::string fits(kSharedTextMin - head.size() - 3, 'a');
  Response response;
  ASSERT_TRUE(read_flat_reply(head + fits + "\"}", response));
  EXPECT_EQ(response.result.content->view(), fits);
  EXPECT_FALSE(read_flat_reply(head + fits + "a\"}", response));
}

// In place, a long line is read too: its escaped strings are decoded where they are, long
// strings are shared from the line, and all read as the general reader reads them. A line it
// refuses, however far it has decoded, is left as it was for the general reader.
TEST(FlatReply, ReadsLongLinesInPlace) {
  const std::string head = R"({"req_id":2,"status":"success","duration_ms":0,"content":")";
  std::string screen;  // rows of 80 columns, as a large read gives them
  while (screen.size() < kSharedTextMin + 500) screen += std::string(79, 'r') + R"(\n)";
  const std::string plain(kSharedTextMin, 'p');
  const std::string slashes = R"(a/b\/c\\/d\/\/e/\\\/)";  // escaped and plain, side by side
  struct LongCase {
    const char* name;
    std::string line;
    bool flat;
  };
  const std::vector<LongCase> cases = {
      {"plain", head + plain + "\"}", true},
      {"rows", head + screen + "\"}", true},
      {"every escape", head + screen + R"(\"\\\/\b\f\r\t)" + screen + "\"}", true},
      {"escapes in two strings",
       R"({"req_id":3,"status":"error","duration_ms":0,"error":"a\nb","content":")" + screen +
           "\"}",
       true},
      {"escape last", head + plain + R"(\n"})", true},
      {"short content in a long line", head + R"(a\tb","summary":")" + plain + "\"}", true},
      {"long key before an escaped string",
       R"({"req_id":3,"status":"success","an_unusually_long_member_name_the_reader_ignores":")" +
           screen + R"(","content":"a\nb"})",
       true},
      {"unicode escape late", head + screen + slashes + R"(\u00e9"})", false},
      {"bad escape late", head + screen + slashes + R"(\x"})", false},
      {"control byte late", head + screen + slashes + "\x01\"}", false},
      {"unterminated", head + screen + slashes, false},
      {"trailing text", head + screen + slashes + "\"} x", false},
      {"refused after two decoded strings",
       R"({"req_id":3,"status":"error","duration_ms":0,"error":"a\/\n\\/b","content":")" + screen +
           slashes + R"(","status":"success"})",
       false},
      {"escaped key", R"({"req_id":3,"status":"success","summary":")" + screen + R"(","a\nb":1})",
       false},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<std::string>(c.line);
    const std::shared_ptr<const char> block(storage, storage->data());
    Response flat;
    EXPECT_EQ(read_flat_reply_in_place(storage->data(), storage->size(), block, flat), c.flat);
    if (!c.flat) {
      EXPECT_TRUE(*storage == c.line);
      continue;
    }
    const ClassifiedLine general = classify_line(c.line);
    ASSERT_TRUE(general.is_response()) << general.error;
    EXPECT_EQ(flat.req_id, std::get<Response>(general.value).req_id);
    EXPECT_EQ(flat.result, std::get<Response>(general.value).result);
    const char* const at = flat.result.content->data();
    EXPECT_EQ(at >= storage->data() && at < storage->data() + storage->size(),
              flat.result.content->size() >= kSharedTextMin);
  }

  // A shared content keeps the line's block alive after every other owner has let go.
  std::optional<Text> content;
  {
    auto storage = std::make_shared<std::string>(head + screen + "\"}");
    Response flat;
    ASSERT_TRUE(read_flat_reply_in_place(storage->data(), storage->size(),
                                         std::shared_ptr<const char>(storage, storage->data()),
                                         flat));
    content = std::move(flat.result.content);
  }
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), screen.size() - screen.size() / 81);
  EXPECT_EQ(content->view().substr(0, 81), std::string(79, 'r') + "\nr");
}

}  // namespace
}  // namespace kelto::protocol
