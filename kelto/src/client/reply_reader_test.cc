#include "client/reply_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/line.h"
#include "protocol/text.h"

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

// Each read brings the bytes given, or as many as the room the reader offers, then the rest.
Outcomes read_in(const std::vector<std::string>& reads) {
  PendingReplies pending;
  ReplyReader reader(pending);
  std::array<ReplySlot, 2> slots;
  for (int id = 1; id <= 2; ++id) pending.insert(id, slots[id - 1]);
  Outcomes outcomes;
  for (const std::string& bytes : reads) {
    for (std::size_t done = 0; done < bytes.size() && outcomes.reading_on;) {
      asio::mutable_buffer room = reader.prepare();
      const std::size_t size = std::min(room.size(), bytes.size() - done);
      std::memcpy(room.data(), bytes.data() + done, size);
      done += size;
      outcomes.reading_on = reader.commit(size);
    }
    if (!outcomes.reading_on) break;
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

// The raw control bytes that the parser's block scan misses are caught in a line that was checked
// as it arrived: its caller gets an error rather than the byte.
TEST(ReplyReaderTest, RawControlBytesAreRefusedInCheckedLines) {
  for (const char control : {'\x1a', '\x1b', '\x1f'}) {
    const Outcomes got = read_in({reply(1, std::string(20, 'a') + control + std::string(20, 'b'))});
    EXPECT_TRUE(got.reading_on);
    EXPECT_EQ(got.got[0].rfind("error: invalid reply from orchestrator: ", 0), 0u) << got.got[0];
  }
}

// A decoded string is searched for surrogates only when its line may hold a \u escape: the reply
// is cut at every place, so the backslash and the 'u' are also read apart.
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

// A long reply (its content shared from the buffer, or decoded into a block of its own) cut
// anywhere by the reads, then a short one, each with escapes: the long one's storage is reused or
// given back, and each caller still gets its own content. Long replies the fast reading refuses
// still reach their callers as the general reader reads them.
TEST(ReplyReaderTest, LongRepliesArriveWholeWhereverTheReadsCutThem) {
  std::string rows;  // the wire form
  std::string screen;
  while (rows.size() < protocol::kSharedTextMin + 1000) {
    rows += std::string(79, 'x') + "\xc3\xa9" + R"(\n)";
    screen += std::string(79, 'x') + "\xc3\xa9\n";
  }
  const std::string plain(protocol::kSharedTextMin + 10, 'p');
  const std::string small = reply(2, R"(a\tb)");
  struct Case {
    const char* name;
    std::string first;
    Outcomes want;
  };
  const std::vector<Case> cases = {
      {"rows", reply(1, rows), {{screen, "a\tb"}, true}},
      {"plain", reply(1, plain), {{plain, "a\tb"}, true}},
      {"surrogate pair",
       reply(1, rows + R"(\ud83d\ude00)"),
       {{screen + "\xf0\x9f\x98\x80", "a\tb"}, true}},
      {"bad escape",
       reply(1, rows + R"(\q)"),
       {{"error: invalid reply from orchestrator: " +
             protocol::classify_line(reply(1, rows + R"(\q)")).error,
         "a\tb"},
        true}},
      {"bad UTF-8", reply(1, rows + "\xff"), {{"", ""}, false}},
  };
  for (const Case& each : cases) {
    const std::string all = each.first + small;
    for (const std::size_t cut :
         {std::size_t{1}, all.find('\\'), all.find('\\') + 1, all.size() / 2,
          all.rfind(R"(\n)") + 1, each.first.size() - 1, each.first.size()}) {
      SCOPED_TRACE(testing::Message() << each.name << ", cut at " << cut);
      const Outcomes got = read_in({all.substr(0, cut), all.substr(cut)});
      EXPECT_EQ(got.reading_on, each.want.reading_on);
      EXPECT_EQ(got.got[0].size(), each.want.got[0].size());
      EXPECT_TRUE(got.got[0] == each.want.got[0]) << got.got[0].substr(0, 200);
      EXPECT_EQ(got.got[1], each.want.got[1]);
    }
  }
}

}  // namespace
}  // namespace kelto::client
