#include "orchestrator/screen/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/screen/changed_lines.h"
#include "orchestrator/screen/emulator_guard.h"

namespace kelto::orchestrator {
namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// "line 0\r\nline 1\r\n..." for lines [first, last).
std::string numbered_lines(int first, int last) {
  std::string out;
  for (int i = first; i < last; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

std::string joined_numbered_lines(int first, int last) {
  std::string out;
  for (int i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += "line " + std::to_string(i);
  }
  return out;
}

// Wrapped lines as "line:blanks" each.
std::string listed(const std::vector<WrappedLine>& wrapped) {
  std::string out;
  for (const WrappedLine& line : wrapped) {
    out += std::to_string(line.line) + ":" + std::to_string(line.blanks) + " ";
  }
  return out;
}

struct TextCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after the other
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ScreenText : public testing::TestWithParam<TextCase> {};

TEST_P(ScreenText, RendersVisibleRows) {
  Screen screen(10, 5, 100);
  for (const std::string& chunk : GetParam().chunks) screen.feed(chunk);
  EXPECT_EQ(screen.text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenText,
    testing::Values(
        TextCase{"Empty", {}, ""}, TextCase{"Plain", {"hello"}, "hello"},
        TextCase{"TrailingBlanksTrimmed", {"ab   \r\ncd \t"}, "ab\ncd"},
        TextCase{"CrLf", {"one\r\ntwo\r\nthree"}, "one\ntwo\nthree"},
        TextCase{"BareLineFeedKeepsColumn", {"ab\ncd"}, "ab\n  cd"},
        TextCase{"TrailingEmptyRowsDropped", {"a\r\n\r\n\r\n"}, "a"},
        TextCase{"EmptyRowsBetweenKept", {"a\r\n\r\nb"}, "a\n\nb"},
        TextCase{"GapInsideRowIsSpaces", {"a\x1b[5Gb"}, "a   b"},
        TextCase{"LeadingEmptyRowsKept", {"\x1b[3;2Hx"}, "\n\n x"},
        TextCase{"CarriageReturnOverwrites", {"hello\rJ"}, "Jello"},
        TextCase{"BackspaceOverwrites", {"abc\b\bX"}, "aXc"},
        TextCase{"EraseToEndOfLine", {"hello\x1b[3G\x1b[K"}, "he"},
        TextCase{"ClearScreen", {"abc\r\ndef\x1b[2J\x1b[Hz"}, "z"},
        TextCase{"LongLineWraps", {"0123456789AB"}, "0123456789\nAB"},
        TextCase{"ColoursIgnored", {"\x1b[1;31mred\x1b[0m \x1b[38;5;42mgreen\x1b[m"}, "red green"},
        TextCase{"WideCharactersOnce", {"\xe6\x97\xa5\xe6\x9c\xac|"}, "\xe6\x97\xa5\xe6\x9c\xac|"},
        TextCase{
            "NarrowOverLeftHalfOfWide", {"\xe6\x97\xa5\xe6\x9c\xacx\x1b[1;3HZ"}, "\xe6\x97\xa5Z x"},
        TextCase{"CombiningCharacterKept", {"e\xcc\x81!"}, "e\xcc\x81!"},
        TextCase{"InvalidUtf8Replaced", {"a\xff!"}, "a\xef\xbf\xbd!"},
        TextCase{"Utf8SplitAcrossChunks", {"\xe6\x97", "\xa5"}, "\xe6\x97\xa5"},
        TextCase{"EscapeSplitAcrossChunks", {"\x1b[", "31mX", "\x1b", "[0mY"}, "XY"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Screen, AlternateScreenHidesAndRestoresTheMainScreen) {
  Screen screen(20, 4, 100);
  screen.feed("$ prompt\r\n");
  ASSERT_FALSE(screen.alternate_screen());

  screen.feed("\x1b[?1049h\x1b[Hfull screen");
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_EQ(screen.text(), "full screen");
  // Scrolling on the alternate screen keeps nothing.
  screen.feed(numbered_lines(0, 20));
  EXPECT_EQ(screen.scrollback_lines(), 0u);

  screen.feed("\x1b[?1049l");
  EXPECT_FALSE(screen.alternate_screen());
  EXPECT_EQ(screen.text(), "$ prompt");
}

// The alternate screen's cells are made when a program first asks for them, however it asks.
TEST(Screen, EveryWayOfAskingForTheAlternateScreenReachesIt) {
  // The emulator acts on the first parameter only.
  std::string many_parameters = "\x1b[?1049";
  for (int i = 0; i < 20; ++i) many_parameters += ";25";
  many_parameters += "h";
  const std::vector<std::vector<std::string>> cases = {
      {"\x1b[?1049h"},
      {"\x1b[?1047h"},
      {"\x1b[?1049;25h"},
      {"\x1b[?10", "49h"},
      {"\x1b", "[", "?", "1047", "h"},
      {"\x1b[?10\a49h"},  // a control inside the sequence is carried out, the sequence goes on
      {many_parameters},
  };
  for (const auto& chunks : cases) {
    Screen screen(20, 4, 100);
    screen.feed("$ prompt\r\n");
    for (const auto& chunk : chunks) screen.feed(chunk);
    screen.feed("\x1b[Halt");
    EXPECT_TRUE(screen.alternate_screen()) << testing::PrintToString(chunks);
    EXPECT_EQ(screen.text(), "alt") << testing::PrintToString(chunks);
    screen.feed("\x1b[?1047l");
    EXPECT_FALSE(screen.alternate_screen());
    EXPECT_EQ(screen.text(), "$ prompt") << testing::PrintToString(chunks);
  }
}

TEST(Screen, ScrollbackKeepsExactlyTheNewestLines) {
  struct Case {
    uint32_t max_lines;
    int lines;
  };
  for (const Case c : {Case{100, 10'000}, Case{100, 50}, Case{0, 200}, Case{1, 30}}) {
    SCOPED_TRACE(testing::Message() << c.max_lines << " kept of " << c.lines);
    Screen screen(40, 5, c.max_lines);
    screen.feed(numbered_lines(0, c.lines));
    // Four lines stay visible above the cursor's empty row; the rest scrolled off.
    const int scrolled = c.lines - 4;
    const int kept = std::min<int>(scrolled, static_cast<int>(c.max_lines));
    EXPECT_EQ(screen.scrollback_lines(), static_cast<size_t>(kept));
    EXPECT_EQ(screen.text(), joined_numbered_lines(c.lines - 4, c.lines));
    EXPECT_EQ(screen.history_text(), joined_numbered_lines(scrolled - kept, c.lines));
  }
}

TEST(Screen, HistoryKeepsEmptyAndWideLines) {
  Screen screen(10, 2, 10);
  screen.feed("\xe6\x97\xa5\xe6\x9c\xac  \r\n\r\nend\r\nlast");
  EXPECT_EQ(screen.history_text(), "\xe6\x97\xa5\xe6\x9c\xac\n\nend\nlast");
}

TEST(Screen, HistoryWithEmptyScreenDropsTrailingEmptyRows) {
  Screen screen(10, 3, 10);
  screen.feed("a\r\nb\r\nc\r\n\x1b[2J");
  EXPECT_EQ(screen.text(), "");
  EXPECT_EQ(screen.history_text(), "a");
}

TEST(Screen, ResizeMovesLinesToScrollbackAndBack) {
  Screen screen(10, 5, 100);
  // A wide and a combined character must come back intact from the scrollback.
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac";  // two characters, four columns
  const std::string accented = "e\xcc\x81";             // e and a combining acute accent
  screen.feed(wide + "x\r\n" + accented + "\r\n3\r\n4\r\n5");

  screen.resize(12, 3);
  EXPECT_EQ(screen.cols(), 12);
  EXPECT_EQ(screen.rows(), 3);
  EXPECT_EQ(screen.text(), "3\n4\n5");
  EXPECT_EQ(screen.scrollback_lines(), 2u);
  EXPECT_EQ(screen.history_text(), wide + "x\n" + accented + "\n3\n4\n5");

  screen.resize(12, 5);
  EXPECT_EQ(screen.scrollback_lines(), 0u);
  EXPECT_EQ(screen.text(), wide + "x\n" + accented + "\n3\n4\n5");
  // The restored wide characters still take two columns each: column 5 is the x.
  screen.feed("\x1b[1;5HZ");
  EXPECT_EQ(screen.text(), wide + "Z\n" + accented + "\n3\n4\n5");
}

TEST(Screen, SizesAreClampedToWhatTheEmulatorCanHold) {
  struct Case {
    uint16_t cols, rows, want_cols, want_rows;
    const char* want_text;  // after "ok" is fed
  };
  for (const Case c : {Case{0, 0, 2, 1, "ok"}, Case{1, 3, 2, 3, "ok"}, Case{80, 24, 80, 24, "ok"},
                       Case{65535, 65535, Screen::kMaxCols, Screen::kMaxRows, "ok"}}) {
    Screen made(c.cols, c.rows, 10);
    EXPECT_EQ(made.cols(), c.want_cols);
    EXPECT_EQ(made.rows(), c.want_rows);
    Screen resized(10, 10, 10);
    resized.resize(c.cols, c.rows);
    EXPECT_EQ(resized.cols(), c.want_cols);
    EXPECT_EQ(resized.rows(), c.want_rows);
    resized.feed("ok");
    EXPECT_EQ(resized.text(), c.want_text);
  }
}

TEST(Screen, WideCharacterInTheNarrowestScreenIsKept) {
  Screen screen(1, 3, 10);
  screen.feed("\xe4\xb8\x80x");
  EXPECT_EQ(screen.text(), "\xe4\xb8\x80\nx");
}

// Losing rows keeps the cursor's line on the screen, and the lines below it that still fit;
// what follows is written on that line.
TEST(Screen, LosingRowsKeepsTheCursorsLine) {
  struct Case {
    const char* name;
    std::string output;
    uint16_t cols, rows;  // the new size
    std::string more;     // fed after the resize
    std::string want_text;
    std::string want_history;
    uint16_t want_cursor_row = 0;
  };
  const Case cases[] = {
      {"InsertOnTheTopRowAboveAWrappedLine", "\x1b[4habcdefghijklmnopqrstuvwxyz\x1b[Hx", 2, 1, "y",
       "xy", "xy"},
      {"CursorAboveTheLastLines", "1\r\n2\r\n3\r\n4\r\n5\x1b[3;1H", 20, 2, "X", "X\n4",
       "1\n2\nX\n4"},
      {"CursorOnTheTopRow", "top\r\n2\r\n3\r\n4\r\nbottom\x1b[H", 20, 3, "T", "Top\n2\n3",
       "Top\n2\n3"},
      {"CursorOnTheLastLine", "1\r\n2\r\n3\r\n4\r\n5", 20, 2, "X", "4\n5X", "1\n2\n3\n4\n5X", 1},
      {"BlankRowsBelowTheCursor", "1\r\n2\x1b[5;1H\x1b[2;1H", 20, 1, "X", "X", "1\nX"},
      {"AlternateScreen", "\x1b[?1049h1\r\n2\r\n3\x1b[H", 20, 2, "X", "X\n2", "X\n2"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Screen screen(20, 5, 100, shortcut);
      screen.feed(c.output);
      screen.resize(c.cols, c.rows);
      screen.feed(c.more);
      EXPECT_EQ(screen.text(), c.want_text);
      EXPECT_EQ(screen.history_text(), c.want_history);
      EXPECT_EQ(screen.state().cursor_row, c.want_cursor_row);
    }
  }
  // The rows cut on the way do not show the alternate screen to anyone.
  Screen screen(20, 5, 100);
  screen.feed("1\r\n2\r\n3\r\n4\r\n5\x1b[H");
  screen.take_diff();
  screen.resize(20, 2);
  EXPECT_FALSE(screen.alternate_screen());
  EXPECT_EQ(screen.take_diff().find("alternate"), std::string::npos);
  screen.feed("\x1b[?1049hA\x1b[?1049lB");
  EXPECT_EQ(screen.text(), "B\n2");
}

// A resize resets the scrolling margins the program set, also when a chunk left a sequence open
// (which goes on after it); the cursor stays where the resize left it.
TEST(Screen, ResizeResetsTheScrollingMargins) {
  struct Case {
    const char* name;
    std::string before;
    uint16_t cols, rows;
    std::string after;
    std::string want_text;
    std::string want_history;
  };
  const Case cases[] = {
      {"TopMarginBelowTheLastRow", "\x1b[4r", 20, 2, "a\r\nb\r\nc", "b\nc", "a\nb\nc"},
      {"WholeScreenScrolls", "\x1b[4r\x1b[2;3Hx", 30, 5, "y\x1b[5;1H\nz", "  xy\n\n\n\nz",
       "\n  xy\n\n\n\nz"},
      {"SequenceLeftOpen", "\x1b[4r\x1b[3", 20, 2, "1mx\r\ny", "x\ny", "x\ny"},
      {"ControlInsideASequenceLeftOpen", "\x1b[4r\x1b[3", 20, 2, "\n1mx", "\nx", "\nx"},
      {"EscapeLeftOpen", "\x1b[4r\x1b", 20, 2, "Dx", "\nx", "\nx"},
      {"StringLeftOpen", "\x1b[4r\x1b]2;ti", 20, 2, "\ntle\ax", "\nx", "\nx"},
      {"StringEndLeftOpen", "\x1b[4r\x1b]2;title\x1b", 20, 2, "\\x", "x", "x"},
      {"NoMarginsSetKeepsAPendingWrap", "01234567890123456789", 20, 4, "x",
       "01234567890123456789\nx", "01234567890123456789\nx"},
      {"SideMargins", "\x1b[?69h\x1b[15;20s", 10, 5, "0123456789ABC\x1b[1;1H\x1b[2@",
       "  01234567\nABC", "  01234567\nABC"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Screen screen(20, 5, 100, shortcut);
      screen.feed(c.before);
      screen.resize(c.cols, c.rows);
      screen.feed(c.after);
      EXPECT_EQ(screen.text(), c.want_text);
      EXPECT_EQ(screen.history_text(), c.want_history);
    }
  }
}

// A cursor saved before a resize is restored onto the screen, however it is restored.
TEST(Screen, RestoredCursorStaysOnTheScreen) {
  for (const std::string_view restore : {"\x1b"
                                         "8",
                                         "\x1b[?1048l", "\x1b[?1049l"}) {
    for (const bool shortcut : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(restore));
      Screen screen(20, 5, 10, shortcut);
      screen.feed(restore == "\x1b[?1049l" ? "\x1b[5;10H\x1b[?1049h"
                                           : "\x1b[5;10H\x1b"
                                             "7");
      screen.resize(5, 2);
      screen.feed(std::string(restore) + "x");
      EXPECT_EQ(screen.text(), "\n    x");
    }
  }
}

// The emulator keeps a CSI's first 16 parameters and ignores the rest, wherever the output is
// split.
TEST(Screen, CsiKeepsItsFirstSixteenParameters) {
  const auto repeated = [](std::string_view item, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += item;
    return out;
  };
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"\x1b[" + repeated(";", 19) + "mok", "ok"},
      {"\x1b[1" + repeated(";1", 30) + "mok", "ok"},
      {"\x1b[38:2" + repeated(":255", 20) + ";1mok", "ok"},
      {"\x1b[2;3" + repeated(";0", 16) + "Hok", "\n  ok"},
      {"\x1b[2;3" + repeated(";0", 14) + "Hok", "\n  ok"},
      {"ab\x1b[" + repeated(";", 20) + "1\x1b[Hok", "ok"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      for (size_t split = 0; split <= c.output.size(); ++split) {
        Screen screen(20, 3, 10, shortcut);
        screen.feed(c.output.substr(0, split));
        screen.feed(c.output.substr(split));
        EXPECT_EQ(screen.text(), c.want) << testing::PrintToString(c.output) << " split " << split;
      }
    }
  }
}

// A string ended by ESC \ is taken when the two come together; with the ESC in an earlier chunk
// or a control between them, the string is dropped (the emulator would read before its input).
TEST(Screen, StringEndsOnlyWithItsEscapeNextToIt) {
  struct Case {
    std::vector<std::string> chunks;
    std::string_view want_title;
    std::string_view want_text;
  };
  const Case cases[] = {
      {{"\x1b]2;title\x1b\\ok"}, "title", "ok"},
      {{"\x1b]2;title\x1b", "\\ok"}, "", "ok"},
      {{"\x1b]2;title\x1b", "\n\\ok"}, "", "\nok"},
      {{"\x1b]2;title\x1b\x01\\ok"}, "", "ok"},
      {{"\x1b]2;title\x1b", "", "\x1b\\ok"}, "", "ok"},
      {{std::string("\x1bP1$r\x1b\x01\0\0\\ok", 13)}, "", "ok"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.chunks));
      Screen screen(20, 3, 10, shortcut);
      for (const std::string& chunk : c.chunks) screen.feed(chunk);
      EXPECT_EQ(screen.state().window_title, c.want_title);
      EXPECT_EQ(screen.text(), c.want_text);
    }
  }
}

// A repeat with nothing (or only a character taking no column or two) to repeat is dropped,
// wherever the output is split; after a character taking one column it repeats that character.
TEST(Screen, RepeatNeedsACharacterTakingOneColumn) {
  struct Case {
    std::string_view output;
    std::string_view want;
  };
  const Case cases[] = {
      {"\x1b[b", "ok"},
      {"\x1b[5b", "ok"},
      {"x\x1b"
       "c\x1b[3b",
       "ok"},
      {"\x1b[?1049h\x1b[b", "ok"},
      {"\xe2\x80\x8b\x1b[2b", "ok"},  // "ok" overwrites what takes no column
      {"\x1b[3G\xcc\x81\x1b[2b", "  ok"},
      {"ab\x1b[3b", "abbbbok"},
      {"\xe2\x94\x80\x1b[2b", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80ok"},
      {"\x1b[4G\xe4\xb8\x96\x1b[20b", "   \xe4\xb8\x96ok"},  // a wide character
      {"\x1b[?5b\x1b[b", "ok"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      for (size_t split = 0; split <= c.output.size(); ++split) {
        Screen screen(20, 3, 10, shortcut);
        screen.feed(c.output.substr(0, split));
        screen.feed(c.output.substr(split));
        screen.feed("ok");
        EXPECT_EQ(screen.text(), c.want) << testing::PrintToString(c.output) << " split " << split;
      }
    }
  }
  Screen resized(20, 3, 10);
  resized.resize(30, 5);
  resized.feed(
      "\x1b[4b"
      "ok");
  EXPECT_EQ(resized.text(), "ok");
}

// Every byte value, at every place of a stretch longer than one block of the scan.
TEST(Screen, PlainPrefixEndsAtTheFirstOtherByte) {
  std::string stretch;
  for (int i = 0; i < 40; ++i) stretch += i % 13 == 5 ? '\r' : i % 13 == 6 ? '\n' : 'a' + i % 26;
  ASSERT_EQ(EmulatorGuard::plain_prefix(stretch), stretch.size());
  for (int value = 0; value < 256; ++value) {
    const bool plain = (value >= 0x20 && value < 0x7F) || value == '\r' || value == '\n';
    for (size_t at = 0; at < stretch.size(); ++at) {
      std::string bytes = stretch;
      bytes[at] = static_cast<char>(value);
      ASSERT_EQ(EmulatorGuard::plain_prefix(bytes), plain ? bytes.size() : at)
          << "byte " << value << " at " << at;
    }
  }
}

// However the output is split, each character shows whole, an unfinished one as U+FFFD, and a C1
// control sent as UTF-8 is ignored.
TEST(Screen, CharactersSplitAcrossWritesAndC1Controls) {
  struct Case {
    std::string_view output;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\xc2\xa9"
       "b",
       "a\xc2\xa9"
       "bok"},
      {"a\xe2\x94\x80"
       "b",
       "a\xe2\x94\x80"
       "bok"},
      {"a\xf0\x9f\x98\x80"
       "b",
       "a\xf0\x9f\x98\x80"
       "bok"},
      {"a\xe4\xb8\x96\xcc\x81"
       "b",
       "a\xe4\xb8\x96\xcc\x81"
       "bok"},
      {"\xc2\x90\x1b[J", "ok"},  // at the start of a row, where the cursor went off the screen
      {"ab\xc2\x9b"
       "c",
       "abcok"},
      {"ab\xc2\x80\xc2\x9f\xe2\x94\x80\xc2\x85"
       "c",
       "ab\xe2\x94\x80"
       "cok"},
      // Unfinished: the decoder would finish it with a later byte, maybe into a C1 control.
      {"a\xc2"
       "b",
       "a\xef\xbf\xbd"
       "bok"},
      {"a\xe2\x94", "a\xef\xbf\xbdok"},
      {std::string_view("\x1b[4h\xc2\x00\x85", 7), "\xef\xbf\xbd\xef\xbf\xbdok"},
      {"a\xc2\x1b[2C\x85", "a\xef\xbf\xbd  \xef\xbf\xbdok"},
      {"\xc2\xff\x85", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdok"},
      {"a\xc2\xc2\x90"
       "b",
       "a\xef\xbf\xbd"
       "bok"},
      // The five- and six-byte forms, which the decoder still reads.
      {"a\xf8\x88\x80\x80\x80"
       "b",
       "a\xef\xbf\xbd"
       "bok"},
      {std::string_view("a\xf8\x00\xff"
                        "b",
                        5),
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "bok"},
      {"a\xfc\x80"
       "b",
       "a\xef\xbf\xbd"
       "bok"},
  };
  for (const bool shortcut : {true, false}) {
    for (const Case& c : cases) {
      for (size_t first = 0; first <= c.output.size(); ++first) {
        for (size_t second = first; second <= c.output.size(); ++second) {
          Screen screen(20, 3, 10, shortcut);
          screen.feed(c.output.substr(0, first));
          screen.feed(c.output.substr(first, second - first));
          screen.feed(c.output.substr(second));
          screen.feed("ok");
          ASSERT_EQ(screen.text(), c.want)
              << testing::PrintToString(c.output) << " split at " << first << ", " << second;
        }
      }
    }
  }
}

TEST(Screen, VersionMovesOnlyWhenTheTextMayHaveChanged) {
  struct Case {
    const char* name;
    std::string setup;
    std::string feed;
    uint16_t resize_cols;  // 0: no resize
    bool changes;
  };
  const Case cases[] = {
      {"Text", "", "x", 0, true},
      {"Scroll", "\x1b[24;1H", "\r\n", 0, true},
      {"AlternateScreen", "", "\x1b[?1049h", 0, true},
      {"Resize", "", "", 100, true},
      {"Nothing", "", "", 0, false},
      {"Bell", "", "\a", 0, false},
      {"CursorMove", "", "\x1b[5;5H", 0, false},
      {"SameSize", "", "", 80, false},
      // Long plain output is run ahead of the emulator, which catches up before the bell.
      {"PlainOutputThenBell", numbered_lines(0, 200), "\a", 0, false},
      {"PlainOutputThenText", numbered_lines(0, 200), "x", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(80, 24, 100);
    screen.feed(c.setup);
    const uint64_t before = screen.version();
    screen.feed(c.feed);
    if (c.resize_cols) screen.resize(c.resize_cols, 24);
    EXPECT_EQ(screen.version() != before, c.changes);
  }
}

// Everything a screen tells, one item a line, to compare two screens by.
std::string everything_shown(Screen& screen) {
  const TerminalState state = screen.state();
  const Position cursor = screen.cursor_position();
  std::string out;
  const auto add = [&](std::string_view name, const auto& value) {
    out += std::string(name) + ": " + testing::PrintToString(value) + "\n";
  };
  add("size", std::to_string(screen.cols()) + "x" + std::to_string(screen.rows()));
  add("text", screen.text());
  add("history", screen.history_text());
  add("text from 0", screen.text_from(0));
  add("version", screen.version());
  add("lowest change since 0", screen.lowest_change_since(0));
  add("lowest change since the one before", screen.lowest_change_since(screen.version() - 1));
  add("top line", screen.top_line());
  add("first kept line", screen.first_kept_line());
  add("scrollback", screen.scrollback_lines());
  add("cursor", std::to_string(cursor.line) + ":" + std::to_string(cursor.col));
  add("wrapped", listed(screen.wrapped_from(0)));
  add("alternate", screen.alternate_screen());
  add("state", std::to_string(state.cursor_row) + "," + std::to_string(state.cursor_col) +
                   " visible " + std::to_string(state.cursor_visible) + " keys " +
                   std::to_string(state.application_cursor_keys) + " keypad " +
                   std::to_string(state.application_keypad) + " title " +
                   std::string(state.window_title));
  add("answers", screen.take_output());
  return out;
}

// The emulator is made when the screen first needs it. Whatever comes first, output of any kind,
// a resize, keys to encode or any read, the screen shows just what one made with its emulator at
// once shows, step after step.
TEST(Screen, EmulatorMadeWhenFirstNeededChangesNothingShown) {
  struct Step {
    enum Kind { feed, resize, keys, diff } kind;
    std::string bytes;  // fed
    uint16_t cols = 0;  // resized to
    uint16_t rows = 0;
  };
  const auto feed = [](std::string bytes) { return Step{Step::feed, std::move(bytes)}; };
  const auto resize = [](uint16_t cols, uint16_t rows) {
    return Step{Step::resize, "", cols, rows};
  };
  const Step keys{Step::keys};
  const Step diff{Step::diff};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"reads only", {diff, diff}},
      {"text", {feed("hello"), diff}},
      {"text far down the screen", {feed("\x1b[10;5Hx"), diff}},
      {"a bell", {feed("\a"), diff}},
      {"nothing", {feed(""), diff}},
      {"a character in two writes", {feed("caf\xc3"), feed("\xa9"), diff}},
      {"half a character", {feed("\xe2\x82"), diff, feed("x")}},
      {"the alternate screen", {feed("\x1b[?1049h"), feed("x"), diff, feed("\x1b[?1049l")}},
      {"a query", {feed("\x1b[6n\x1b[c")}},
      {"a title and modes", {feed("\x1b]2;name\a\x1b[?1h\x1b=\x1b[?25l")}},
      {"plain output long enough for the shortcut", {feed(numbered_lines(0, 200)), diff}},
      {"wrapped text", {feed(std::string(100, 'w')), diff}},
      {"a wider screen first", {resize(100, 30), diff, feed("x")}},
      {"a smaller screen first", {resize(40, 10), feed("\x1b[12;1Hx"), diff}},
      {"the same size first", {resize(80, 24), diff, feed("x")}},
      {"keys first", {keys, diff, feed("\x1b[?1h"), keys}},
      {"a diff first", {diff, feed("x\r\ny"), diff, resize(20, 5), diff}},
  };
  const KeyPress presses[] = {{VTERM_KEY_UP}, {VTERM_KEY_KP_ENTER}, {VTERM_KEY_NONE, U'\u00e9'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen made_later(80, 24, 100);
    Screen made_at_once(80, 24, 100, true, true, true);
    ASSERT_EQ(everything_shown(made_later), everything_shown(made_at_once));
    size_t index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << index++);
      for (Screen* screen : {&made_later, &made_at_once}) {
        if (step.kind == Step::feed) screen->feed(step.bytes);
        if (step.kind == Step::resize) screen->resize(step.cols, step.rows);
      }
      if (step.kind == Step::keys) {
        ASSERT_EQ(made_later.key_bytes(presses), made_at_once.key_bytes(presses));
      }
      if (step.kind == Step::diff) {
        ASSERT_EQ(made_later.take_diff(), made_at_once.take_diff());
      }
      ASSERT_EQ(everything_shown(made_later), everything_shown(made_at_once));
    }
  }
}

// A terminal whose program has printed nothing holds none of the emulator's cells, however often
// it is looked at; its first output makes them.
TEST(Screen, IdleScreenHoldsNoCells) {
  Screen idle(80, 24, 10'000);
  Screen made(80, 24, 10'000, true, true, true);
  const size_t cells = made.memory_bytes() - idle.memory_bytes();
  EXPECT_GE(cells, size_t{80} * 24 * sizeof(uint32_t));  // at the very least a character each
  for (Screen* screen : {&idle, &made}) {
    for (int look = 0; look < 2; ++look) {
      everything_shown(*screen);
      screen->take_diff();
      screen->feed("");
    }
  }
  EXPECT_EQ(made.memory_bytes() - idle.memory_bytes(), cells);
  idle.feed("x");
  made.feed("x");
  EXPECT_EQ(idle.memory_bytes(), made.memory_bytes());
}

TEST(Screen, AnswersTerminalQueriesThroughTakeOutput) {
  Screen screen(80, 24, 100);
  EXPECT_EQ(screen.take_output(), "");
  screen.feed("\x1b[c");
  const std::string attributes = screen.take_output();
  ASSERT_GE(attributes.size(), 4u);
  EXPECT_EQ(attributes.substr(0, 3), "\x1b[?");
  EXPECT_EQ(attributes.back(), 'c');
  EXPECT_EQ(screen.take_output(), "");

  screen.feed("\x1b[3;7H\x1b[6n");
  EXPECT_EQ(screen.take_output(), "\x1b[3;7R");
}

TEST(Screen, KeepsWorkingAfterMove) {
  Screen first(10, 3, 10);
  first.feed("a");
  Screen second = std::move(first);
  second.feed("b\r\n1\r\n2\r\n3");
  EXPECT_EQ(second.text(), "1\n2\n3");
  EXPECT_EQ(second.history_text(), "ab\n1\n2\n3");
}

TEST(Screen, MemoryStaysBoundedWhileScrolling) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "the same line of output\r\n";
  Screen screen(80, 24, 1000);
  screen.feed(lines);
  const size_t full = screen.memory_bytes();
  EXPECT_GT(full, 1000u * 23);  // the kept lines are counted
  for (int i = 0; i < 10; ++i) screen.feed(lines);
  EXPECT_LE(screen.memory_bytes(), full);
}

TEST(Screen, LargeOutputIsFast) {
  std::string chunk;
  for (int i = 0; chunk.size() < (64u << 10); ++i) {
    chunk += "output line " + std::to_string(i) + " with some more text after it\r\n";
  }
  Screen screen(80, 24, 10'000);
  const auto start = std::chrono::steady_clock::now();
  for (size_t fed = 0; fed < (8u << 20); fed += chunk.size()) screen.feed(chunk);
  screen.feed("done");
  const std::string history = screen.history_text();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(screen.scrollback_lines(), 10'000u);
  EXPECT_EQ(split_lines(screen.text()).back(), "done");
  EXPECT_EQ(split_lines(history).size(), 10'000u + 24u);
  // Several times what the emulator itself needs, even unoptimised or sanitised.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// One step of a diff scenario: feed bytes, or resize when cols is set, then take_diff().
struct DiffStep {
  std::string feed;
  std::string expected;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct DiffCase {
  const char* name;
  uint16_t cols, rows;
  uint32_t max_lines;
  std::vector<DiffStep> steps;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
  *os << c.name;
}

class ScreenDiff : public testing::TestWithParam<DiffCase> {};

TEST_P(ScreenDiff, ReportsWhatChangedSinceTheLastCall) {
  const DiffCase& c = GetParam();
  Screen screen(c.cols, c.rows, c.max_lines);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const DiffStep& step = c.steps[i];
    if (step.cols) screen.resize(step.cols, step.rows);
    screen.feed(step.feed);
    EXPECT_EQ(screen.take_diff(), step.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenDiff,
    testing::Values(DiffCase{"FreshScreen", 10, 3, 10, {{"", "(no change)"}}},
                    DiffCase{"FirstCallShowsEverything",
                             10,
                             3,
                             10,
                             {{"a\r\nb\r\nc\r\nd", "+ a\n1| b\n2| c\n3| d"}, {"", "(no change)"}}},
                    DiffCase{"ChangedRowsOnly",
                             10,
                             3,
                             10,
                             {{"one\r\ntwo\r\nthree", "1| one\n2| two\n3| three"},
                              {"\x1b[2;1Htwo!", "2| two!"},
                              {"\x1b[2;1H\x1b[K", "2| "},
                              {"\x1b[1;1Hone", "(no change)"}}},
                    DiffCase{"ScrolledLinesThenShiftedRows",
                             10,
                             3,
                             10,
                             {{"a\r\nb\r\nc", "1| a\n2| b\n3| c"},
                              {"\r\nd\r\ne", "+ a\n+ b\n2| d\n3| e"}}},
                    DiffCase{"ShellOutput",
                             20,
                             3,
                             10,
                             {{"$ ls\r\na.txt\r\n$ ", "1| $ ls\n2| a.txt\n3| $"},
                              {"\r\nb.txt\r\n$ ", "+ $ ls\n+ a.txt\n2| b.txt\n3| $"}}},
                    DiffCase{"LinesBeyondTheScrollbackAreCounted",
                             10,
                             2,
                             2,
                             {{"x\r\n", "1| x"},
                              {"0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n",
                               "(8 more lines scrolled off and were not kept)\n+ 7\n+ 8\n1| 9"}}},
                    DiffCase{"ResizeAndAlternateScreen",
                             10,
                             3,
                             10,
                             {{"a", "1| a"},
                              {"", "(screen resized to 20x3)", 20, 3},
                              {"\x1b[?1049h", "(alternate screen on)\n1| "},
                              {"\x1b[?1049l", "(alternate screen off)\n1| a"}}},
                    DiffCase{"ShrinkThenGrow",
                             10,
                             3,
                             10,
                             {{"1\r\n2\r\n3", "1| 1\n2| 2\n3| 3"},
                              {"", "(screen resized to 10x2)\n+ 1", 10, 2},
                              {"", "(screen resized to 10x3)\n1| 1\n2| 2\n3| 3", 10, 3}}}),
    [](const auto& param) { return std::string(param.param.name); });

// An agent's copy of the screen, kept up to date from diffs alone: drop as many rows from the top
// as lines scrolled off, fit to the new height, then overwrite the rows listed.
class ScreenCopy {
 public:
  explicit ScreenCopy(size_t rows) : rows_(rows) {}

  void apply(const std::string& diff) {
    if (diff == "(no change)") return;
    size_t scrolled = 0;
    size_t height = rows_.size();
    bool shifted = false;
    for (const std::string& line : split_lines(diff)) {
      if (line.starts_with("(screen resized to ")) {
        height = std::stoul(line.substr(line.find('x') + 1));
      } else if (line.starts_with("(") && line.find(" more lines scrolled off") != line.npos) {
        scrolled += std::stoul(line.substr(1));
      } else if (line.starts_with("+ ")) {
        ++scrolled;
      } else if (line.starts_with("(alternate screen ")) {
      } else {
        if (!shifted) shift(scrolled, height), shifted = true;
        const size_t bar = line.find("| ");
        ASSERT_NE(bar, line.npos) << line;
        const size_t row = std::stoul(line.substr(0, bar));
        ASSERT_GE(row, 1u);
        ASSERT_LE(row, rows_.size());
        rows_[row - 1] = line.substr(bar + 2);
      }
    }
    if (!shifted) shift(scrolled, height);
  }

  std::string text() const {
    std::string out;
    size_t keep = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows_[i];
      if (!rows_[i].empty()) keep = out.size();
    }
    out.resize(keep);
    return out;
  }

 private:
  void shift(size_t scrolled, size_t height) {
    rows_.erase(rows_.begin(), rows_.begin() + std::min(scrolled, rows_.size()));
    rows_.resize(height);
  }

  std::vector<std::string> rows_;
};

TEST(ScreenDiffCopy, RebuildsTheScreenFromDiffsAlone) {
  // A fixed script of everything that moves rows: output, scrolling, cursor writes, erasing,
  // wide characters, the alternate screen and resizes in both directions.
  const std::vector<std::pair<std::string, std::pair<uint16_t, uint16_t>>> script = {
      {"$ ls\r\nfile1 file2\r\n$ ", {}},
      {numbered_lines(0, 3), {}},
      {"\x1b[2;3HXY", {}},
      {numbered_lines(3, 40), {}},
      {"", {12, 4}},
      {"\xe6\x97\xa5\xe6\x9c\xac wide\r\n", {}},
      {"", {12, 9}},
      {"\x1b[?1049h\x1b[H\x1b[2Jmenu\r\n item", {}},
      {"\x1b[3;1Hselected", {}},
      {"\x1b[?1049l", {}},
      {"\x1b[1;1H\x1b[2K\x1b[5;1Hrewritten", {}},
      {numbered_lines(40, 43), {}},
      {"", {20, 3}},
      {"", {20, 6}},
      {"\x1b[2J\x1b[Hclear", {}},
      {numbered_lines(43, 60) + "end", {}},
  };
  Screen screen(16, 6, 8);
  ScreenCopy copy(6);
  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const auto& [bytes, size] = script[i];
    if (size.first) screen.resize(size.first, size.second);
    screen.feed(bytes);
    copy.apply(screen.take_diff());
    ASSERT_EQ(copy.text(), screen.text());
  }
}

// Streams of output of every kind (long plain stretches, wrapping and overwriting lines, escape
// sequences that change modes, scroll regions, character sets, strings, UTF-8 and combining
// characters, the alternate screen), cut into chunks anywhere.
class OutputStream {
 public:
  OutputStream(uint32_t seed, uint16_t cols) : random_(seed), cols_(cols) {}

  std::string make(size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) {
      switch (pick(6)) {
        case 0:
        case 1:
          out += plain_lines();
          break;
        case 2:
          out += plain_text(pick(200));
          break;
        default:
          out += sequence();
          break;
      }
    }
    return out;
  }

  // Chunk sizes from single bytes to whole stretches.
  std::vector<std::string_view> cut(std::string_view bytes) {
    std::vector<std::string_view> chunks;
    while (!bytes.empty()) {
      const size_t kind = pick(4);
      size_t size = kind == 0 ? 1 + pick(7) : kind == 1 ? 1 + pick(300) : 1 + pick(6000);
      size = std::min(size, bytes.size());
      chunks.push_back(bytes.substr(0, size));
      bytes.remove_prefix(size);
    }
    return chunks;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string plain_text(size_t size) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=  ";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
      const size_t roll = pick(40);
      if (roll == 0)
        out += '\r';
      else if (roll == 1)
        out += '\n';
      else if (roll == 2)
        out += "\r\n";
      else
        out += kChars[pick(kChars.size())];
    }
    return out;
  }

  // Many lines of one length, some wider than the screen or exactly as wide, with the endings a
  // terminal gives them.
  std::string plain_lines() {
    const size_t lines = 1 + pick(400);
    const size_t widths[] = {0, 1, cols_ - 1u, cols_, cols_ + 1u, 2u * cols_, 76, pick(3 * cols_)};
    const size_t width = widths[pick(std::size(widths))];
    static constexpr std::string_view kEndings[] = {"\r\n", "\r\n", "\n", "\r", "\n\r", "\r\r\n"};
    const std::string_view ending = kEndings[pick(std::size(kEndings))];
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
      for (size_t c = 0; c < width; ++c) out += static_cast<char>('A' + (i + c) % 26);
      out += ending;
    }
    return out;
  }

  std::string sequence() {
    static const std::vector<std::string> kSequences = {
        "\x1b[1;31m",
        "\x1b[0m",
        "\x1b[38;5;200;48;2;1;2;3m",
        "\x1b[H",
        "\x1b[2;3H",
        "\x1b[J",
        "\x1b[2K",
        "\x1b[K",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[20h",
        "\x1b[20l",
        "\x1b[?6h",
        "\x1b[?6l",
        "\x1b[2;3r",
        "\x1b[r",
        "\x1b[1;99r",
        "\x1b[0;0r",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[s",
        "\x1b[u",
        "\x1b(0",
        "\x1b(B",
        "\x1b)0",
        "\x1b)B",
        "\x0e",
        "\x0f",
        "\x1bn",
        "\x1bN",
        "\x1b]0;title\x07",
        "\x1b]2;title\x1b\\",
        "\x1b]2;open ",
        "\x1bP1$r",
        "\x1b[!p",
        "\x1b"
        "c",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[?47h",
        "\x1b[?47l",
        "\x1b#6",
        "\x1b#3",
        "\x1b#5",
        "\x1b#8",
        "\xc3\xa9",
        "\xe4\xb8\x96",
        "\xcc\x81",
        "\xf0\x9f\x98\x80",
        "\xe4\xb8",
        "\x80",
        "\x18",
        "\x1a",
        "\t",
        "\b",
        "\x07",
        "\x1b[5A",
        "\x1b[3L",
        "\x1b[2M",
        "\x1b[S",
        "\x1b[T",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\x1b[>1u",
        "\x1b[>4;1m",
        "\x1b[?25l",
        "\x1b[?2004h",
        "\x1b[?69h",
        "\x1b[?69l",
        "\x1b[",
        "\x1b",
        "\x1b[12",
        "\x7f",
        std::string(1, '\0'),
        "\x1b[3@",
        "\x1b[2P",
        "\x1b[4X",
        "\x1b[6n",
        "\x1b[c",
        "\x1b[?3h",
        "\x1b%G",
        "\x1b[5 q",
        "\x1b[9999;9999H",
        "\x1b[?1048h",
        "\x1b[?1048l",
    };
    std::string out = kSequences[pick(kSequences.size())];
    if (pick(3) == 0) out += kSequences[pick(kSequences.size())];
    return out;
  }

  std::mt19937 random_;
  uint16_t cols_;
};

std::pair<int, int> cursor(const Screen& screen) {
  const TerminalState state = screen.state();
  return {state.cursor_row, state.cursor_col};
}

// Both screens resized to cols x rows before the chunk of that index.
struct ResizeBefore {
  size_t chunk;
  uint16_t cols;
  uint16_t rows;
};

// Feeds the same chunks to a screen with the plain-output shortcut and to one without, and
// compares everything they show after each; then where the cursor stands, whether a wrap is
// pending and what a combining character joins, which show in what comes next.
template <class Chunks>
void expect_same_as_emulator(uint16_t cols, uint16_t rows, uint32_t max_lines, const Chunks& chunks,
                             const std::vector<ResizeBefore>& resizes = {}) {
  Screen fast(cols, rows, max_lines, true);
  Screen slow(cols, rows, max_lines, false);
  size_t index = 0;
  for (const std::string_view chunk : chunks) {
    SCOPED_TRACE(testing::Message() << "chunk " << index);
    for (const ResizeBefore& resize : resizes) {
      if (resize.chunk != index) continue;
      fast.resize(resize.cols, resize.rows);
      slow.resize(resize.cols, resize.rows);
    }
    ++index;
    fast.feed(chunk);
    slow.feed(chunk);
    ASSERT_EQ(fast.text(), slow.text());
    ASSERT_EQ(cursor(fast), cursor(slow));
    ASSERT_EQ(fast.scrollback_lines(), slow.scrollback_lines());
    ASSERT_EQ(listed(fast.wrapped_from(0)), listed(slow.wrapped_from(0)));
    if (index % 3 == 0) {
      ASSERT_EQ(fast.take_diff(), slow.take_diff());
    }
    ASSERT_GT(fast.version(), 0u);
  }
  ASSERT_EQ(fast.history_text(), slow.history_text());
  ASSERT_EQ(fast.take_diff(), slow.take_diff());
  ASSERT_EQ(listed(fast.wrapped_from(0)), listed(slow.wrapped_from(0)));
  for (const std::string_view probe : {"\xcc\x81#", "@", "\r\n!", "\x1b[1;2H\xcc\x81"}) {
    fast.feed(probe);
    slow.feed(probe);
    ASSERT_EQ(fast.text(), slow.text()) << "after probe " << testing::PrintToString(probe);
    ASSERT_EQ(cursor(fast), cursor(slow));
    ASSERT_EQ(listed(fast.wrapped_from(0)), listed(slow.wrapped_from(0)));
  }
  ASSERT_EQ(fast.history_text(), slow.history_text());
  ASSERT_EQ(fast.take_diff(), slow.take_diff());
}

// `bytes` cut into chunks of `size`.
std::vector<std::string> cut_every(std::string_view bytes, size_t size) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < bytes.size(); at += size) chunks.emplace_back(bytes.substr(at, size));
  return chunks;
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Once output has been plain for a while, the shortcut runs it ahead of the emulator chunk after
// chunk, however small, and the emulator catches up at a byte of another kind, a resize, or when
// output without CR has piled up.
TEST(PlainTextShortcutAhead, GivesWhatTheEmulatorAloneGives) {
  const std::string lines = numbered_lines(0, 300);
  const std::string row(20, '=');  // as wide as the screen: a wrap pending after each
  // A row that wraps, begun where the cursor came down to: the cells before it were never
  // written, so once the screen is narrower than they reach the row ends in no blanks.
  const std::string begun_midway =
      std::string(15, 'x') + "\n" + std::string(7, 'y') + "\r\nend\r\n";
  // Rows of spaces the emulator wrote, then rows that wrap onto the next with nothing written on
  // them (a line feed on the bottom row while a wrap is pending), one where a row of spaces was.
  const std::string spaces = repeated("     \x1b[m\r\n", 5);
  const std::string wrapped_blank = lines + repeated(row + "\nY\r\n", 2) + "end\r\nmore";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<ResizeBefore> resizes;
  };
  std::vector<Case> cases = {
      {"lines in chunks of seven bytes", cut_every(lines + "end", 7)},
      {"lines, then a colour", {lines, "more\r\n", "\x1b[31mred\r\nplain"}},
      {"a row as wide as the screen, then more", {lines, row, row + "\r\n" + row, "x"}},
      {"ending mid-line, then a combining character", {lines, "abc", "\xcc\x81", "d"}},
      {"a character in the last column, then a combining character",
       {lines, std::string(19, '=') + "x\xcc\x81", "d"}},
      {"a character split across chunks", {lines + "caf\xc3", "\xa9\r\n", lines}},
      {"line feeds alone, more than is held back",
       cut_every(lines + repeated("lf\n", 40'000), 4096)},
      {"one line without end, more than is held back",
       cut_every(lines + repeated("abcdefghij", 10'000), 1000)},
      {"carriage returns and line feeds only", {lines, repeated("\r\n", 50), "\n\n\r", "x"}},
      {"a sequence cut across chunks", {lines, "\x1b[", "2Jtext", lines}},
      {"a row begun midway, then narrower", {lines, begun_midway, "more"}, {{2, 10, 5}}},
      {"a row begun midway, a colour, then narrower",
       {lines, begun_midway, "\x1b[31m", "more"},
       {{3, 10, 5}}},
      {"a row wrapped with nothing written where spaces were", {spaces, wrapped_blank, "\x1b[m"}},
      {"a row wrapped with nothing written where spaces were, then narrower",
       {spaces, wrapped_blank, "x"},
       {{2, 3, 5}}},
      {"a wrapped row below the cursor written over",
       {"\r\nabc" + std::string(17, ' ') + "X",
        "\x1b[H" + repeated("top\r", 150) + "\nabcdefg\r\nend\r\nmore", "\x1b[m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_emulator(20, 5, 100, c.chunks, c.resizes);
  }
}

// A resize while the shortcut is ahead of the emulator.
TEST(PlainTextShortcutAhead, ResizeCatchesUp) {
  for (const auto& [cols, rows] : {std::pair<uint16_t, uint16_t>{30, 8}, {10, 2}, {20, 5}}) {
    SCOPED_TRACE(testing::Message() << cols << "x" << rows);
    Screen fast(20, 5, 100, true);
    Screen slow(20, 5, 100, false);
    for (Screen* screen : {&fast, &slow}) {
      screen->feed(numbered_lines(0, 300) + "half a line");
      screen->resize(cols, rows);
      screen->feed(numbered_lines(300, 310));
    }
    EXPECT_EQ(fast.history_text(), slow.history_text());
    EXPECT_EQ(cursor(fast), cursor(slow));
  }
}

struct ShortcutCase {
  uint16_t cols;
  uint16_t rows;
  uint32_t max_lines;
};

class PlainTextShortcut : public testing::TestWithParam<ShortcutCase> {};

TEST_P(PlainTextShortcut, GivesWhatTheEmulatorAloneGives) {
  const auto [cols, rows, max_lines] = GetParam();
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    OutputStream stream(seed, cols);
    const std::string bytes = stream.make(60);
    expect_same_as_emulator(cols, rows, max_lines, stream.cut(bytes));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlainTextShortcut,
                         testing::Values(ShortcutCase{10, 3, 50}, ShortcutCase{20, 5, 0},
                                         ShortcutCase{7, 1, 10}, ShortcutCase{2, 2, 5},
                                         ShortcutCase{3, 3, 5}, ShortcutCase{80, 24, 1000},
                                         ShortcutCase{13, 4, 3}),
                         [](const testing::TestParamInfo<ShortcutCase>& param) {
                           return std::to_string(param.param.cols) + "x" +
                                  std::to_string(param.param.rows) + "_keep" +
                                  std::to_string(param.param.max_lines);
                         });

// The shortcut also holds across a resize in the middle of plain output.
TEST(PlainTextShortcutResize, GivesWhatTheEmulatorAloneGives) {
  OutputStream stream(7, 12);
  const std::string bytes = stream.make(80);
  Screen fast(12, 4, 100, true);
  Screen slow(12, 4, 100, false);
  size_t index = 0;
  const uint16_t sizes[][2] = {{12, 4}, {30, 2}, {5, 7}, {12, 4}, {40, 10}};
  for (const std::string_view chunk : stream.cut(bytes)) {
    if (++index % 7 == 0) {
      const auto& size = sizes[(index / 7) % std::size(sizes)];
      fast.resize(size[0], size[1]);
      slow.resize(size[0], size[1]);
    }
    fast.feed(chunk);
    slow.feed(chunk);
    ASSERT_EQ(fast.text(), slow.text()) << "chunk " << index;
  }
  EXPECT_EQ(fast.history_text(), slow.history_text());
}

}  // namespace
}  // namespace kelto::orchestrator

namespace kelto::orchestrator {
namespace {

// The text of rows is kept between looks and only written out again for the rows the emulator
// changed or moved; after every chunk of every kind of output, and across resizes, the screen
// must read as one whose rows are all written out afresh.
// Output after a look at the screen, where the emulator reports the change in a way the kept
// texts could miss.
TEST(RowText, ChangesAfterALookAreSeen) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {">", "\x1b[1J"},  // an erase of no rows above, then of the first row's start
      {"ab", "\x1b[1J\r\n\r\nx"},
      {"ab\r\ncd", "\x1b[1J"},
      {"ab\r\ncd\x1b[H", "\x1b[1J\x1b[3;1Hx"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(testing::PrintToString(before) + " then " + testing::PrintToString(after));
    Screen kept(17, 5, 10);
    Screen afresh(17, 5, 10, true, false);
    kept.feed(before);
    afresh.feed(before);
    ASSERT_EQ(kept.text(), afresh.text());
    kept.feed(after);
    afresh.feed(after);
    EXPECT_EQ(kept.text(), afresh.text());
  }
}

TEST(RowText, KeptBetweenLooksReadsAsWrittenAfresh) {
  const std::pair<uint16_t, uint16_t> sizes[] = {{10, 3}, {20, 5}, {80, 24}, {7, 1}, {13, 40}};
  for (const auto& [cols, rows] : sizes) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      SCOPED_TRACE(testing::Message() << cols << "x" << rows << " seed " << seed);
      OutputStream stream(seed, cols);
      const std::string bytes = stream.make(60);
      Screen kept(cols, rows, 50);
      Screen afresh(cols, rows, 50, true, false);
      size_t chunk_index = 0;
      for (const std::string_view chunk : stream.cut(bytes)) {
        if (seed % 3 == 0 && ++chunk_index % 7 == 0) {
          const auto new_cols = static_cast<uint16_t>(cols + (chunk_index % 3) * 5);
          const auto new_rows = static_cast<uint16_t>(1 + (rows + chunk_index) % 9);
          kept.resize(new_cols, new_rows);
          afresh.resize(new_cols, new_rows);
        }
        kept.feed(chunk);
        afresh.feed(chunk);
        ASSERT_EQ(kept.text(), afresh.text()) << "chunk " << chunk_index;
      }
      ASSERT_EQ(kept.history_text(), afresh.history_text());
      ASSERT_EQ(kept.take_diff(), afresh.take_diff());
    }
  }
}

}  // namespace
}  // namespace kelto::orchestrator

namespace kelto::orchestrator {
namespace {

// Every kept line by its number: the scrollback's and the screen's, empty rows included.
std::map<uint64_t, std::string> numbered(const Screen& screen) {
  std::map<uint64_t, std::string> lines;
  uint64_t number = screen.first_kept_line();
  for (std::string& line : split_lines(screen.text_from(0))) lines[number++] = std::move(line);
  return lines;
}

// A line keeps its number and its text as it scrolls, and every line whose text changed lies at
// or below the lowest change the screen reports, whatever the output and however it is cut,
// with the plain-output shortcut and without.
TEST(ScreenPositions, LinesKeepTheirNumbersAndChangesAreReported) {
  for (const bool shortcut : {true, false}) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (shortcut ? "" : ", no shortcut"));
      OutputStream stream(seed, 12);
      const std::string bytes = stream.make(60) + numbered_lines(0, 200);
      Screen screen(12, 4, 30, shortcut);
      auto before = numbered(screen);
      uint64_t version = screen.version();
      for (const std::string_view chunk : stream.cut(bytes)) {
        screen.feed(chunk);
        const auto after = numbered(screen);
        const auto lowest = screen.lowest_change_since(version);
        for (const auto& [number, text] : after) {
          const auto old = before.find(number);
          const bool same = old == before.end() ? text.empty() : old->second == text;
          if (!same) {
            ASSERT_TRUE(lowest.has_value()) << "line " << number << " changed unreported";
            ASSERT_GE(number, *lowest)
                << "line " << number << " changed below the lowest: `"
                << (old == before.end() ? std::string("(none)") : old->second) << "` to `" << text
                << "` after " << testing::PrintToString(std::string(chunk)) << ", top "
                << screen.top_line();
          }
        }
        ASSERT_EQ(screen.top_line() - screen.first_kept_line(), screen.scrollback_lines());
        before = after;
        version = screen.version();
      }
    }
  }
}

// Line k of plain output is line number k for good, however the output is cut.
TEST(ScreenPositions, PlainLinesAreNumberedInOrder) {
  for (const bool shortcut : {true, false}) {
    OutputStream cutter(3, 12);
    const std::string bytes = numbered_lines(0, 500);
    Screen screen(12, 4, 30, shortcut);
    for (const std::string_view chunk : cutter.cut(bytes)) screen.feed(chunk);
    const auto lines = numbered(screen);
    EXPECT_EQ(screen.first_kept_line(), 500u + 1 - 4 - 30);
    EXPECT_EQ(screen.cursor_position(), (Position{500, 0}));
    for (const auto& [number, text] : lines) {
      if (number < 500) {
        EXPECT_EQ(text, "line " + std::to_string(number));
      }
    }
  }
}

// A wait that looked long ago, past what is kept, looks at everything again.
TEST(ScreenPositions, ChangesOlderThanWhatIsKeptMeanEverything) {
  ChangedLines changed;
  EXPECT_EQ(changed.since(0), std::nullopt);
  for (uint64_t version = 1; version <= 100; ++version) {
    changed.note(1000 + version);
    changed.close(version);
  }
  changed.close(101);  // nothing noted: no entry
  EXPECT_EQ(changed.since(100), std::nullopt);
  EXPECT_EQ(changed.since(97), 1098u);
  EXPECT_EQ(changed.since(40), 1041u);
  EXPECT_EQ(changed.since(30), 0u);
}

// Where the cursor stands counts characters of the row's text: a wide character once.
TEST(ScreenPositions, CursorColumnCountsCharacters) {
  Screen screen(20, 3, 10);
  screen.feed("\xe6\x97\xa5\xe6\x9c\xac x");  // two wide characters, a space and x
  EXPECT_EQ(screen.cursor_position(), (Position{0, 4}));
  screen.feed("\r\n\r\nab\r\ncd");  // scrolls one line off
  EXPECT_EQ(screen.top_line(), 1u);
  EXPECT_EQ(screen.cursor_position(), (Position{3, 2}));
  EXPECT_EQ(screen.text_from(0), "\xe6\x97\xa5\xe6\x9c\xac x\n\nab\ncd");
  EXPECT_EQ(screen.text_from(2), "ab\ncd");
  EXPECT_EQ(screen.text_from(9), "");
}

}  // namespace
}  // namespace kelto::orchestrator
