#include "orchestrator/prompt_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::orchestrator {
namespace {

// A mark with its end as an offset into the whole stream.
struct Found {
  size_t end = 0;
  char kind = 0;
  std::optional<int32_t> exit_code;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
  out << found.kind << '@' << found.end;
  if (found.exit_code) out << " code " << *found.exit_code;
  return out;
}

// Scans `input` cut at each of `cuts` (ascending offsets), one scanner for the whole stream.
std::vector<Found> scan(std::string_view input, const std::vector<size_t>& cuts = {}) {
  PromptMarkScanner scanner;
  std::vector<Found> out;
  size_t start = 0;
  auto feed = [&](size_t stop) {
    scanner.scan(input.substr(start, stop - start), [&](size_t end, const PromptMark& mark) {
      out.push_back({start + end, mark.kind, mark.exit_code});
    });
    start = stop;
  };
  for (size_t cut : cuts) feed(cut);
  feed(input.size());
  return out;
}

// Checks the marks of `input` whole, cut in two at every byte, and fed one byte at a time.
void expect_marks(std::string_view input, const std::vector<Found>& expected) {
  EXPECT_EQ(scan(input), expected) << testing::PrintToString(input);
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    EXPECT_EQ(scan(input, {cut}), expected) << testing::PrintToString(input) << " cut at " << cut;
  }
  std::vector<size_t> every_byte;
  for (size_t at = 1; at < input.size(); ++at) every_byte.push_back(at);
  EXPECT_EQ(scan(input, every_byte), expected) << testing::PrintToString(input) << " bytewise";
}

const std::string kBel = "\x07";
const std::string kSt = "\x1b\\";
std::string osc(std::string_view body, const std::string& terminator = kBel) {
  return "\x1b]" + std::string(body) + terminator;
}

TEST(PromptMarks, FindsMarksAndTheirEnds) {
  struct Case {
    std::string input;
    std::vector<Found> expected;
  };
  const std::string longest = "133;A;" + std::string(122, 'x');  // 128 bytes
  const std::string too_long = longest + "x";
  const Case cases[] = {
      {"$ " + osc("133;A"), {{10, 'A'}}},
      {"$ " + osc("133;A", kSt), {{11, 'A'}}},
      {osc("133;B"), {{8, 'B'}}},
      {osc("133;B", kSt), {{9, 'B'}}},
      {osc("133;C") + osc("133;C", kSt), {{8, 'C'}, {17, 'C'}}},
      {osc("133;D") + osc("133;D", kSt), {{8, 'D'}, {17, 'D'}}},
      // Exit codes.
      {osc("133;D;0"), {{10, 'D', 0}}},
      {osc("133;D;1", kSt), {{11, 'D', 1}}},
      {osc("133;D;130"), {{12, 'D', 130}}},
      {osc("133;D;-1"), {{11, 'D', -1}}},
      {osc("133;D;-2147483648"), {{20, 'D', INT32_MIN}}},
      {osc("133;D;2147483648"), {{19, 'D'}}},
      {osc("133;D;"), {{9, 'D'}}},
      {osc("133;D;x"), {{10, 'D'}}},
      {osc("133;D;1x"), {{11, 'D'}}},
      {osc("133;D;+1"), {{11, 'D'}}},
      // Parameters after the kind.
      {osc("133;A;k=s"), {{12, 'A'}}},
      {osc("133;D;0;aid=5"), {{16, 'D', 0}}},
      {osc("133;D;aid=5"), {{14, 'D'}}},
      // Not marks.
      {osc("0;hi") + osc("2;hi", kSt) + osc("1330;A") + osc("133;X") + osc("133A"), {}},
      {osc("133;AB") + osc("133;") + osc("133") + osc("") + osc("33;A"), {}},
      {"\x1b]133;A", {}},
      {"\x1b[1m\x1b(B\x1b[0m\x1b]", {}},
      // The end of the command line after B: once, and not after a new prompt.
      {osc("133;B") + "ls\r\nout\n", {{8, 'B'}, {12, 'c'}}},
      {osc("133;B") + osc("133;A") + "x\n", {{8, 'B'}, {16, 'A'}}},
      {osc("133;B") + osc("133;B") + "\n", {{8, 'B'}, {16, 'B'}, {17, 'c'}}},
      {osc("133;B") + osc("0;a\nb") + "\x1b[1m\x1b\n", {{8, 'B'}, {22, 'c'}}},
      {"\n" + osc("133;A") + "\n", {{9, 'A'}}},
      // Aborted and restarted sequences.
      {"\x1b]133;A\x18" + kBel + "\x1b]133;B\x1a" + kSt, {}},
      {"\x1b]133;A" + osc("133;B"), {{15, 'B'}}},
      {"\x1b\x1b" + osc("133;C"), {{10, 'C'}}},
      {"\x1b]133;A\x1bx" + osc("133;C", kSt), {{18, 'C'}}},
      // Too long to be a mark, however it ends; what follows is still found.
      {osc(too_long) + osc(too_long, kSt) + osc("133;C"), {{273, 'C'}}},
      {osc(longest), {{131, 'A'}}},
  };
  for (const Case& c : cases) expect_marks(c.input, c.expected);
}

TEST(PromptMarks, SameMarksWhereverAShellSessionIsCut) {
  const std::string stream = osc("133;D;0") + osc("133;A") + "$ " + osc("133;B") + "ls\r\n" +
                             osc("133;C") + "a.txt\r\n" + osc("133;D;2", kSt) + osc("133;A") +
                             "$ " + osc("133;B");
  const std::vector<Found> expected = {{10, 'D', 0}, {18, 'A'},    {28, 'B'}, {32, 'c'},
                                       {40, 'C'},    {58, 'D', 2}, {66, 'A'}, {76, 'B'}};
  expect_marks(stream, expected);
  for (size_t first = 0; first <= stream.size(); ++first) {
    for (size_t second = first; second <= stream.size(); ++second) {
      ASSERT_EQ(scan(stream, {first, second}), expected) << "cut at " << first << ", " << second;
    }
  }
}

}  // namespace
}  // namespace kelto::orchestrator
