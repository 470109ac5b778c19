#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

TEST(Utf8, AcceptsWellFormedTextAndPointsAtTheFirstBadSequence) {
  struct Case {
    std::string text;
    size_t valid_prefix;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain ascii", 11},
      {"nul \0 is ascii"s, 14},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xed\x9f\xbf", 3},      // U+D7FF, just below the surrogates
      {"a\x80", 1},             // lone continuation byte
      {"a\xc0\xaf", 1},         // overlong
      {"a\xc1\xbf", 1},
      {"a\xe0\x9f\xbf", 1},
      {"a\xf0\x8f\xbf\xbf", 1},
      {"a\xed\xa0\x80", 1},      // surrogate
      {"a\xf4\x90\x80\x80", 1},  // above U+10FFFF
      {"a\xf5\x80\x80\x80", 1},
      {"a\xff", 1},
      {"ab\xe2\x82", 2},      // cut short at the end
      {"ab\xe2\x28\xa1", 2},  // bad continuation
      {"\xc3\xa9\xc3", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.text), c.valid_prefix) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size())
        << testing::PrintToString(c.text);
  }
}

// The ASCII run is skipped in blocks: a bad or multi-byte sequence must be found at every offset
// within and across those blocks, and in the short tail after the last whole block.
TEST(Utf8, FindsSequencesAtEveryOffsetOfALongAsciiRun) {
  for (size_t length : {15u, 16u, 17u, 40u, 67u}) {
    for (size_t at = 0; at < length; ++at) {
      std::string bad(length, 'x');
      bad[at] = '\xff';
      EXPECT_EQ(valid_utf8_prefix(bad), at) << length << " " << at;

      std::string good(length, 'x');
      good.replace(at, 1, "\xe2\x82\xac");
      EXPECT_TRUE(is_valid_utf8(good)) << length << " " << at;

      std::string cut(length, 'x');
      cut.replace(at, std::string::npos, "\xe2\x82");
      EXPECT_EQ(valid_utf8_prefix(cut), at) << length << " " << at;
    }
  }
}

}  // namespace
}  // namespace kelto::protocol
