#include "client/reply_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::client {
namespace {

std::string reply(int id, const std::string& content) {
  return R"({"req_id":)" + std::to_string(id) + R"(,"status":"success","content":")" + content +
         "\"}\n";
}

// What each of the callers 1 and 2 got after the reads, and whether the reading went on.
struct Outcomes {
  std::array<std::string, 2> got;  // the content, "error: ..." or "" when nothing came
  bool reading_on = true;
};

Outcomes read_in(const std::vector<std::string>& reads) {
  PendingReplies pending;
  ReplyReader reader(pending);
  std::array<ReplySlot, 2> slots;
  for (int id = 1; id <= 2; ++id) pending.insert(id, slots[id - 1]);
  Outcomes outcomes;
  for (const std::string& bytes : reads) {
    asio::mutable_buffer room = reader.prepare();
    std::memcpy(room.data(), bytes.data(), bytes.size());
    if (!reader.commit(bytes.size())) {
      outcomes.reading_on = false;
      break;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!slots[i].ready()) continue;
    Outcome outcome = slots[i].wait();
    outcomes.got[i] =
        outcome ? std::string(outcome.value().content->view()) : "error: " + outcome.error();
  }
  return outcomes;
}

// Bytes are checked as each read brings them, so the cases cut characters and bad bytes across
// reads: a character cut by a read is completed by the next, and a line holding a byte that is
// not UTF-8 ends the reading wherever the byte fell, after the lines before it were delivered.
TEST(ReplyReaderTest, ChecksUtf8AsItArrives) {
  const std::string one = reply(1, "a\xc3\xa9z");
  const std::string emoji = reply(2, "\xf0\x9f\x98\x80");
  const std::size_t at = emoji.find('\xf0');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    Outcomes want;
  };
  const std::vector<Case> cases = {
      {"whole", {one + emoji}, {{"a\xc3\xa9z", "\xf0\x9f\x98\x80"}, true}},
      {"two-byte character cut",
       {one.substr(0, one.find('\xa9')), one.substr(one.find('\xa9'))},
       {{"a\xc3\xa9z", ""}, true}},
      {"four-byte character cut twice",
       {one + emoji.substr(0, at + 1), emoji.substr(at + 1, 2), emoji.substr(at + 3)},
       {{"a\xc3\xa9z", "\xf0\x9f\x98\x80"}, true}},
      {"bad byte at the end of a read", {one + "\xff", emoji}, {{"a\xc3\xa9z", ""}, false}},
      {"cut character never completed",
       {reply(1, "a") + R"({"req_id":2,"content":"b)" + "\xc3", "\"}\n"},
       {{"a", ""}, false}},
      {"bad byte in the middle of a read",
       {one + reply(2, "x\xc0\x80y") + reply(1, "late")},
       {{"a\xc3\xa9z", ""}, false}},
      {"surrogate cut",
       {one + R"({"req_id":2,"content":")" + "\xed", "\xa0\x80\"}\n"},
       {{"a\xc3\xa9z", ""}, false}},
  };
  for (const Case& each : cases) {
    const Outcomes got = read_in(each.reads);
    EXPECT_EQ(got.reading_on, each.want.reading_on) << each.name;
    EXPECT_EQ(got.got, each.want.got) << each.name;
  }
}

// The raw control bytes that the parser's block scan misses are caught also in a line that was
// readied as it arrived: its caller gets an error rather than the byte.
TEST(ReplyReaderTest, RawControlBytesAreRefusedInReadiedLines) {
  for (const char control : {'\x1a', '\x1b', '\x1f'}) {
    const Outcomes got = read_in({reply(1, std::string(20, 'a') + control + std::string(20, 'b'))});
    EXPECT_TRUE(got.reading_on);
    EXPECT_EQ(got.got[0].rfind("error: invalid reply from orchestrator: ", 0), 0u) << got.got[0];
  }
}

// A decoded string is searched for surrogates only when its line may hold a \u escape, which is
// noticed as the bytes arrive: the reply is cut at every place, so the backslash and the 'u' are
// also read apart.
TEST(ReplyReaderTest, UnicodeEscapesAreNoticedWhereverAReadCutsThem) {
  const std::string lone = reply(1, R"(ab\udc00cd)");
  const std::string paired = reply(1, R"(ab\ud83d\ude00cd)");
  for (std::size_t cut = 0; cut <= lone.size(); ++cut) {
    const Outcomes got = read_in({lone.substr(0, cut), lone.substr(cut)});
    EXPECT_EQ(got.got[0].rfind("error: invalid reply from orchestrator: unpaired surrogate", 0), 0u)
        << "cut at " << cut << ": " << got.got[0];
  }
  for (std::size_t cut = 0; cut <= paired.size(); ++cut) {
    EXPECT_EQ(read_in({paired.substr(0, cut), paired.substr(cut)}).got[0],
              "ab\xf0\x9f\x98\x80"
              "cd")
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace kelto::client
