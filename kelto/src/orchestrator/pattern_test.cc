/*
 * Checks Pattern from the outside: error messages, searching, extraction of named groups, the
 * limit on records, and copying. Most tests run a table of cases through the compiled() helper,
 * which reports a pattern that fails to compile together with its source. The extraction cases
 * form a parameterized suite, so each one runs and fails under its own name. One test feeds a
 * Screen and extracts from its history.
 */
#include "orchestrator/pattern.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "orchestrator/screen/screen.h"

namespace kelto::orchestrator {
namespace {

using protocol::StringMap;

// EXPECT is used because gtest's fatal assertions work only in functions that return void.
Pattern compiled(std::string_view source) {
  auto pattern = Pattern::compile(source);
  EXPECT_TRUE(pattern.ok()) << source << ": " << (pattern.ok() ? "" : pattern.error());
  return std::move(pattern).value();
}

// The expected texts are RE2's own wording, passed on unchanged by compile(), so a library that
// words them differently fails this test.
TEST(Pattern, InvalidPatternsReportTheLibraryMessage) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  for (const Case c :
       {Case{"(abc", "missing ): (abc"}, Case{"a{2,1}", "invalid repetition size: {2,1}"},
        Case{"(?P<n!>a)", "invalid named capture group: (?P<n!>"},
        Case{"*", "no argument for repetition operator: *"}, Case{"\\", "trailing \\"}}) {
    const auto pattern = Pattern::compile(c.pattern);
    ASSERT_FALSE(pattern.ok()) << c.pattern;
    EXPECT_EQ(pattern.error(), c.message);
  }
}

TEST(Pattern, Search) {
  struct Case {
    const char* pattern;
    std::string text;
    bool found;
  };
  // In the first case the prompt occurs twice, but only the second "$ " stands at the end of the
  // text, where the closing $ can match. The last two cases differ because an empty pattern
  // matches at offset 0 even of an empty text, while "x" needs a character.
  const Case cases[] = {
      {"\\$ $", "user@host:~$ ls\nuser@host:~$ ", true},
      {"ready", "not yet", false},
      {"(?m)^ready$", "starting\nready\n> ", true},
      {"^ready$", "starting\nready\n> ", false},  // ^ and $ mean the whole text by default
      {"start.*ready", "start\nready", false},    // . stops at a line break
      {"(?s)start.*ready", "start\nready", true},
      {"(?i)ERROR", "an error occurred", true},
      // . is a whole character, however many bytes it takes
      {"\xe6\x97\xa5.\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiled(c.pattern).search(c.text), c.found) << c.pattern << " in " << c.text;
  }
}

TEST(Pattern, SearchStaysLinearOnHostileInput) {
  // Catastrophic for a backtracking engine; must return at once here.
  const std::string text = std::string(100'000, 'a') + "!";
  // Neither pattern can match, as the text holds no b or c, so the matcher cannot stop early at a
  // hit. No time is asserted: a matcher that backtracks would show up as a test that does not
  // finish.
  EXPECT_FALSE(compiled("(a+)+$b").search(text));
  EXPECT_FALSE(compiled("(a|aa)*c").search(text));
}

struct ExtractCase {
  const char* name;
  const char* pattern;
  std::string text;
  std::vector<StringMap> expected;
};

// gtest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const ExtractCase& c, std::ostream* os) {
  *os << c.name;
}

class PatternExtract : public testing::TestWithParam<ExtractCase> {};

TEST_P(PatternExtract, CollectsNamedGroupsPerMatch) {
  EXPECT_EQ(compiled(GetParam().pattern).extract(GetParam().text), GetParam().expected);
}

// In "baab" the empty match at 0 is kept, "aa" covers 1 to 3, the empty match at 3 is passed over
// because the last match ended there, and the one at 4 is kept: three records. In the first \C
// match the group is only the second byte of a two-byte character, at offset 1, and is widened
// back to offset 0. The closing lambda makes each case name a test name, so names must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternExtract,
    testing::Values(
        ExtractCase{"NamedGroupsOfEveryMatch",
                    "(?P<key>\\w+)=(?P<value>\\d+)",
                    "a=1 b=2\nc=3",
                    {{{"key", "a"}, {"value", "1"}},
                     {{"key", "b"}, {"value", "2"}},
                     {{"key", "c"}, {"value", "3"}}}},
        ExtractCase{"GroupNotTakingPartIsLeftOut",
                    "(?P<num>\\d+)|(?P<word>[a-z]+)",
                    "12 ab",
                    {{{"num", "12"}}, {{"word", "ab"}}}},
        ExtractCase{"EmptyGroupTakingPartIsKept",
                    "(?P<k>\\w)=(?P<v>\\d*)",
                    "a= b=2",
                    {{{"k", "a"}, {"v", ""}}, {{"k", "b"}, {"v", "2"}}}},
        ExtractCase{
            "SameNameInAlternatives", "(?P<n>a)|(?P<n>b)", "ba", {{{"n", "b"}}, {{"n", "a"}}}},
        ExtractCase{
            "UnnamedGroupsIgnored", "(\\d)(?P<x>\\d)", "12 34", {{{"x", "2"}}, {{"x", "4"}}}},
        ExtractCase{"NoNamedGroupsGivesEmptyRecords", "\\d+", "1 22 x", {{}, {}}},
        ExtractCase{"NoMatch", "(?P<n>\\d+)", "none here", {}},
        ExtractCase{"EmptyText", "(?P<n>x*)", "", {{{"n", ""}}}},
        // An empty match right after a match is skipped; the one at the very end is not.
        ExtractCase{
            "EmptyMatchesAdvance", "(?P<a>a*)", "baab", {{{"a", ""}}, {{"a", "aa"}}, {{"a", ""}}}},
        // Empty matches step by whole characters: one per character boundary, none inside one.
        ExtractCase{"EmptyMatchesStepByCharacter",
                    "(?P<e>)",
                    "\xe6\x97\xa5\xc3\xa9",
                    {{{"e", ""}}, {{"e", ""}}, {{"e", ""}}}},
        // \C takes one byte; the value still holds whole characters, so the reply stays UTF-8.
        ExtractCase{"AnyByteGivesWholeCharacters",
                    "(?P<b>\\C)x|(?P<n>\\Cb)",
                    "\xc3\xa9x \xe6\x97\xa5"
                    "b",
                    {{{"b", "\xc3\xa9"}},
                     {{"n",
                       "\xe6\x97\xa5"
                       "b"}}}},
        ExtractCase{"AnchorsSeeTheWholeText", "^(?P<first>\\w+)", "one two", {{{"first", "one"}}}},
        ExtractCase{"LineAnchors",
                    "(?m)^(?P<name>\\w+): (?P<size>\\d+)$",
                    "a: 1\nbad line\nb: 22\nc: 3x",
                    {{{"name", "a"}, {"size", "1"}}, {{"name", "b"}, {"size", "22"}}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Of 100 lines only a few fit on the 5 rows, so the rest must come from the scrollback, whose 1000
// lines lose none. The $ right after the digits also requires that history_text() leaves no
// carriage return or trailing blanks on a line.
TEST(Pattern, ExtractsFromScreenHistory) {
  Screen screen(40, 5, 1000);
  std::string output;
  for (int i = 0; i < 100; ++i) {
    output += "item " + std::to_string(i) + ": size " + std::to_string(i * 7) + "\r\n";
  }
  screen.feed(output);

  const auto records =
      compiled("(?m)^item (?P<n>\\d+): size (?P<size>\\d+)$").extract(screen.history_text());
  ASSERT_EQ(records.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(records[i], (StringMap{{"n", std::to_string(i)}, {"size", std::to_string(i * 7)}}));
  }
}

// The limit itself is allowed and one more is refused: "123" with limit 3 gives three records,
// while the fourth match in "1234" turns the result into an error. With limit 0 a text without
// matches still succeeds.
TEST(Pattern, ExtractWithLimitRefusesTooManyMatches) {
  const Pattern digit = compiled("(?P<d>\\d)");
  struct Case {
    std::string text;
    size_t limit;
    bool ok;
  };
  for (const Case& c : {Case{"123", 3, true}, Case{"1234", 3, false}, Case{"", 0, true},
                        Case{"1", 0, false}, Case{std::string(1 << 20, '7'), 1000, false}}) {
    const auto records = digit.extract(c.text, c.limit);
    ASSERT_EQ(records.ok(), c.ok) << c.text.size() << " digits, limit " << c.limit;
    if (records.ok()) {
      // Every character of these texts is a digit and so one match, which makes the text's length
      // the expected count.
      EXPECT_EQ(records.value().size(), c.text.size());
    } else {
      EXPECT_EQ(records.error(), "the pattern matches more than " + std::to_string(c.limit) +
                                     " times; make it more specific");
    }
  }
}

// The copy is moved from, yet the original still searches, since each Pattern holds its own shared
// reference to the compiled state.
TEST(Pattern, CopiesShareTheCompiledPattern) {
  const Pattern original = compiled("(?P<w>\\w+)");
  Pattern copy = original;
  const Pattern moved = std::move(copy);
  EXPECT_TRUE(original.search("x"));
  EXPECT_EQ(moved.extract("hi there"), (std::vector<StringMap>{{{"w", "hi"}}, {{"w", "there"}}}));
}

}  // namespace
}  // namespace kelto::orchestrator
