// Lines that the terminal wrapped at its width, joined back into the lines the program wrote.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/screen/screen.h"

namespace kelto::orchestrator {
namespace {

// The text from `line` on with every wrapped line joined to the next, its blanks at the wrap
// kept: what a client makes of text_from() and wrapped_from().
std::string joined_from(const Screen& screen, uint64_t line) {
  const std::string text = screen.text_from(line);
  const std::vector<WrappedLine> wrapped = screen.wrapped_from(line);
  std::string out;
  uint64_t number = std::max(line, screen.first_kept_line());
  size_t next = 0;
  for (const char c : text) {
    if (c != '\n') {
      out += c;
      continue;
    }
    while (next < wrapped.size() && wrapped[next].line < number) ++next;
    if (next < wrapped.size() && wrapped[next].line == number) {
      out.append(wrapped[next].blanks, ' ');
    } else {
      out += '\n';
    }
    ++number;
  }
  return out;
}

// Wrapped lines as "line:blanks" each.
std::string listed(const std::vector<WrappedLine>& wrapped) {
  std::string out;
  for (const WrappedLine& line : wrapped) {
    if (!out.empty()) out += ' ';
    out += std::to_string(line.line) + ":" + std::to_string(line.blanks);
  }
  return out;
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct WrapCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after the other to a 10x4 screen
  std::string joined;               // joined_from(0) afterwards
  std::string wrapped;              // wrapped_from(0) afterwards, as listed()
};

void PrintTo(const WrapCase& c, std::ostream* os) {
  *os << c.name;
}

class ScreenWraps : public testing::TestWithParam<WrapCase> {};

TEST_P(ScreenWraps, JoinsWhatTheTerminalWrapped) {
  const WrapCase& c = GetParam();
  for (const bool shortcut : {true, false}) {
    SCOPED_TRACE(shortcut ? "shortcut" : "no shortcut");
    Screen screen(10, 4, 100, shortcut);
    for (const std::string& chunk : c.chunks) screen.feed(chunk);
    EXPECT_EQ(joined_from(screen, 0), c.joined);
    EXPECT_EQ(listed(screen.wrapped_from(0)), c.wrapped);
  }
}

// The text with a space at the wrap point: the line's blank at the end of its first row.
const std::string kSpaceAtWrap = "abcdefghi jklm";
// A wide character that does not fit in the last column wraps early and leaves it empty.
const std::string kWideAtWrap = "abcdefghi\xe6\x97\xa5x";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenWraps,
    testing::Values(
        WrapCase{"a line longer than the width",
                 {"abcdefghijklmnopqrstuvwxyz\r\nend"},
                 "abcdefghijklmnopqrstuvwxyz\nend",
                 "0:0 1:0"},
        WrapCase{"a line as long as the width does not wrap",
                 {"abcdefghij\r\nend"},
                 "abcdefghij\nend",
                 ""},
        WrapCase{"the wrap lands on a space", {kSpaceAtWrap + "\r\n"}, kSpaceAtWrap, "0:1"},
        WrapCase{"spaces up to the wrap", {"ab        cd"}, "ab        cd", "0:8"},
        WrapCase{"a wide character at the wrap", {kWideAtWrap}, kWideAtWrap, "0:0"},
        WrapCase{"a wide character in the last two columns",
                 {"abcdefgh\xe6\x97\xa5xy"},
                 "abcdefgh\xe6\x97\xa5xy",
                 "0:0"},
        WrapCase{"colours across the wrap",
                 {"abc\x1b[31mdefghijk\x1b[0mlm\r\n"},
                 "abcdefghijklm",
                 "0:0"},
        WrapCase{"a wrap pending, then a line feed", {"abcdefghij", "\r\nx"}, "abcdefghij\nx", ""},
        WrapCase{
            "a wrap pending, then the next character", {"abcdefghij", "k"}, "abcdefghijk", "0:0"},
        WrapCase{"the continuation erased", {"abcdefghijklm", "\x1b[2K"}, "abcdefghij", ""},
        WrapCase{"the wrapped row erased", {"abcdefghijklm", "\x1b[A\x1b[2K"}, "\nklm", ""},
        WrapCase{"the screen cleared and written again",
                 {"abcdefghijklm", "\x1b[H\x1b[2Jone\r\ntwo"},
                 "one\ntwo",
                 ""},
        WrapCase{"a full reset",
                 {"abcdefghijklm",
                  "\x1b"
                  "cx"},
                 "x",
                 ""},
        WrapCase{"the end of the continuation erased",
                 {"abcdefghijklm", "\b\x1b[K"},
                 "abcdefghijkl",
                 "0:0"},
        WrapCase{"a line inserted after the wrapped row",
                 {"abcdefghijklm", "\x1b[L"},
                 "abcdefghij\n\nklm",
                 ""},
        WrapCase{"a progress line rewritten in place",
                 {"\rabcdefghijklm", "\r\x1b[Kxyz"},
                 "abcdefghij\nxyz",
                 ""},
        WrapCase{"the cursor moved down is not a wrap", {"abc\x1b[Bdef"}, "abc\n   def", ""},
        WrapCase{"across the scrollback boundary",
                 {"0123456789abcdefghijABCDEFGHIJ!@#$%\r\nnext\r\n"},
                 "0123456789abcdefghijABCDEFGHIJ!@#$%\nnext",
                 "0:0 1:0 2:0"},
        WrapCase{"inside a scrolling region",
                 {"top\r\n\x1b[2;3r\x1b[2;1Habcdefghijklmnopqrstuvwxyz"},
                 "top\nklmnopqrstuvwxyz",
                 "1:0"}),
    [](const testing::TestParamInfo<WrapCase>& param) {
      std::string name;
      for (const char c : std::string_view(param.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// Plain output long enough for the shortcut to take over, in lines longer than the screen, some
// wrapping on a space, cut anywhere: both paths tell the same wraps, in the scrollback too.
TEST(ScreenWrapsLong, PlainOutputGivesTheLinesWhole) {
  std::string bytes;
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line += std::string(static_cast<size_t>(i % 37), i % 2 ? ' ' : '-');
    line += "end";
    bytes += line + "\r\n";
    if (i > 0) lines += '\n';
    lines += line;
  }
  for (const size_t cut : {7u, 100u, 4096u}) {
    for (const bool shortcut : {true, false}) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << (shortcut ? "" : ", no shortcut"));
      Screen screen(12, 5, 1000, shortcut);
      for (size_t at = 0; at < bytes.size(); at += cut) screen.feed(bytes.substr(at, cut));
      EXPECT_EQ(joined_from(screen, 0), lines);
    }
  }
}

// A wrapped line keeps its mark across resizes: wider, narrower, and into the scrollback and
// back.
TEST(ScreenWrapsResize, MarksStayWithTheirLines) {
  Screen screen(10, 3, 100);
  screen.feed("abcdefghi jklm");
  const std::string wrapped = "0:1";
  EXPECT_EQ(listed(screen.wrapped_from(0)), wrapped);
  screen.resize(20, 3);  // wider: the blanks it gains are no part of the line
  EXPECT_EQ(listed(screen.wrapped_from(0)), wrapped);
  EXPECT_EQ(joined_from(screen, 0), "abcdefghi jklm");
  screen.resize(10, 1);  // the wrapped row goes into the scrollback
  EXPECT_EQ(screen.top_line(), 1u);
  EXPECT_EQ(listed(screen.wrapped_from(0)), wrapped);
  EXPECT_EQ(joined_from(screen, 0), "abcdefghi jklm");
  screen.resize(10, 3);  // and comes back
  EXPECT_EQ(screen.top_line(), 0u);
  EXPECT_EQ(listed(screen.wrapped_from(0)), wrapped);
  EXPECT_EQ(joined_from(screen, 0), "abcdefghi jklm");
  screen.feed("\r\nnext line");
  EXPECT_EQ(joined_from(screen, 0), "abcdefghi jklm\nnext line");
}

// A full-screen program's wraps are its own; the normal screen's come back with it.
TEST(ScreenWrapsAlternate, NormalScreenKeepsItsMarks) {
  Screen screen(10, 3, 100);
  screen.feed("abcdefghijklm\r\n");
  screen.feed("\x1b[?1049h" + repeated("x", 5) + "\x1b[H\x1b[2J");
  EXPECT_EQ(listed(screen.wrapped_from(0)), "");
  screen.feed("\x1b[?1049l");
  EXPECT_EQ(joined_from(screen, 0), "abcdefghijklm");
}

}  // namespace
}  // namespace kelto::orchestrator
