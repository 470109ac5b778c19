/*
 * Checks that line splitting does not depend on where reads cut the stream, and that the head of
 * an overlong line still yields its request id. The split helper runs one splitter through
 * repeated feed calls and a closing finish, gathering what both callbacks get into a Collected for
 * the tests to compare. The last test calls leading_req_id directly on short heads.
 */
#include "orchestrator/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/line.h"

namespace kelto::orchestrator {
namespace {

struct Collected {
  std::vector<std::string> lines;
  std::vector<std::string> too_long;
};

// Feeds `input` in pieces of `piece` bytes, then ends the stream.
Collected split(std::string_view input, size_t piece, size_t cap) {
  LineSplitter splitter(cap);
  Collected out;
  // Copied because the view may point into the splitter's buffer, which is cleared once the
  // callback returns.
  auto on_line = [&](std::string_view line) { out.lines.emplace_back(line); };
  auto on_too_long = [&](std::string_view head) { out.too_long.emplace_back(head); };
  for (size_t at = 0; at < input.size(); at += piece) {
    splitter.feed(input.substr(at, piece), on_line, on_too_long);
  }
  splitter.finish(on_line);
  return out;
}

TEST(LineSplitter, SameLinesWhateverTheReadSizes) {
  const std::string input = "{\"a\":1}\n\nsecond line\r\nthird\nlast without feed";
  const std::vector<std::string> expected = {"{\"a\":1}", "", "second line\r", "third",
                                             "last without feed"};
  // Pieces of 1 gather every non-empty line byte by byte; 64 and 4096 take the whole input in one
  // read, so only the unfinished last line is gathered.
  for (size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    Collected out = split(input, piece, 1024);
    EXPECT_EQ(out.lines, expected) << "piece " << piece;
    EXPECT_TRUE(out.too_long.empty());
  }
}

TEST(LineSplitter, TooLongLineIsReportedOnceAndSkippedThenLinesGoOn) {
  const size_t cap = 16;
  const std::string long_line = "{\"req_id\":42,\"type\":\"ScreenWrite\"" + std::string(100, 'x');
  const std::string input = "short\n" + long_line + "\nafter\n" + std::string(cap, 'y') + "\n";
  // With pieces of 1 the report comes at byte 17, one past the cap, and the head already holds the
  // id and its comma (13 bytes). With 1000 the line arrives whole and its head is cut to 64 bytes.
  // The 16 y's equal the cap and still pass.
  for (size_t piece : {1u, 5u, 17u, 1000u}) {
    Collected out = split(input, piece, cap);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"short", "after", std::string(cap, 'y')}))
        << "piece " << piece;
    ASSERT_EQ(out.too_long.size(), 1u) << "piece " << piece;
    EXPECT_TRUE(long_line.starts_with(out.too_long[0])) << out.too_long[0];
    EXPECT_EQ(protocol::leading_req_id(out.too_long[0]), 42u) << "piece " << piece;
  }
}

TEST(LineSplitter, TooLongLastLineWithoutFeedIsNotDeliveredAtTheEnd) {
  // The second piece makes 20 bytes, over 16, so the line is reported there; finish then finds the
  // splitter skipping and delivers nothing.
  Collected out = split(std::string(100, 'z'), 10, 16);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(out.too_long.size(), 1u);
}

TEST(LeadingReqId, ReadsOnlyTheOpeningMember) {
  struct Case {
    std::string_view head;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"{\"req_id\":7,\"type\"", 7},
      {"  { \"req_id\" : 18446744073709551615 ,", 18446744073709551615u},
      {"{\"req_id\":18446744073709551616,", std::nullopt},
      {"{\"req_id\":007,", std::nullopt},
      {"{\"req_id\":-1,", std::nullopt},
      {"{\"req_id\":\"7\",", std::nullopt},
      {"{\"type\":\"Hello\",\"req_id\":7,", std::nullopt},
      {"[\"req_id\",7]", std::nullopt},
      {"{\"req_id\":123", std::nullopt},  // the number may go on past what we were given
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol::leading_req_id(c.head), c.expected) << c.head;
}

}  // namespace
}  // namespace kelto::orchestrator
