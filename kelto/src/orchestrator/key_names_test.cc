/*
 * Checks key names on their way from text to the bytes a program receives. The first tests compare
 * the KeyPress lists of parse_key_names and its errors, also when reached through
 * parse_control_action. The later ones feed program output to a Screen, which sets its modes, and
 * then look at the bytes key_bytes gives for the parsed keys or at the state the screen reports.
 * Each case there starts with a new Screen, because modes last from one feed to the next.
 */
#include "orchestrator/key_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/control_action.h"
#include "orchestrator/screen/screen.h"

namespace kelto::orchestrator {
namespace {

constexpr auto kCtrl = VTERM_MOD_CTRL;
constexpr auto kAlt = VTERM_MOD_ALT;
constexpr auto kShift = VTERM_MOD_SHIFT;

// Takes the modifiers as int because or-ing two enumerators, as in kCtrl | kShift, gives an int
// that does not convert back by itself.
KeyPress named(VTermKey key, int modifiers = 0) {
  return {key, 0, static_cast<VTermModifier>(modifiers)};
}
// Expects a character as it stands after parsing: a control byte is typed(0x03), not typed(U'c',
// kCtrl).
KeyPress typed(char32_t character, int modifiers = 0) {
  return {VTERM_KEY_NONE, character, static_cast<VTermModifier>(modifiers)};
}

TEST(KeyNames, ParsesNamesModifiersAndCharacters) {
  struct Case {
    std::string_view names;
    std::vector<KeyPress> expected;
  };
  // Several rows depend on the order of steps in append_as_sent. C-M-x first becomes 0x18, which
  // leaves Alt alone and so puts ESC in front. C-M-é has no control byte, keeps both modifiers and
  // gets no ESC. C-S-a loses Shift first, or Ctrl would not be turned into 0x01. Named keys such
  // as M-Enter keep their modifiers for the emulator to encode.
  const Case cases[] = {
      {"Up", {named(VTERM_KEY_UP)}},
      {"up ENTER", {named(VTERM_KEY_UP), named(VTERM_KEY_ENTER)}},
      {"Esc Escape", {named(VTERM_KEY_ESCAPE), named(VTERM_KEY_ESCAPE)}},
      {"BSpace Backspace", {named(VTERM_KEY_BACKSPACE), named(VTERM_KEY_BACKSPACE)}},
      {"F1 F12",
       {named(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1))),
        named(static_cast<VTermKey>(VTERM_KEY_FUNCTION(12)))}},
      {"PgUp PageDown", {named(VTERM_KEY_PAGEUP), named(VTERM_KEY_PAGEDOWN)}},
      {"KP0 KPEnter", {named(VTERM_KEY_KP_0), named(VTERM_KEY_KP_ENTER)}},
      {"Space", {typed(U' ')}},
      {"C-Space", {typed(0)}},
      {"S-Space", {typed(U' ', kShift)}},
      {"C-c", {typed(0x03)}},
      {"C-C", {typed(0x03)}},  // Ctrl makes no difference between cases
      {"C-m C-i C-j C-[", {typed(0x0D), typed(0x09), typed(0x0A), typed(0x1B)}},
      {"C-@ C-\\ C-] C-^ C-_ C-?",
       {typed(0x00), typed(0x1C), typed(0x1D), typed(0x1E), typed(0x1F), typed(0x7F)}},
      {"C-S-a", {typed(0x01)}},  // Shift with a character changes nothing
      {"M-x", {typed(0x1B), typed(U'x')}},
      {"M-X", {typed(0x1B), typed(U'X')}},
      {"C-M-x M-C-x", {typed(0x1B), typed(0x18), typed(0x1B), typed(0x18)}},
      {"M-S-x", {typed(0x1B), typed(U'x')}},
      {"C-1 C-é", {typed(U'1', kCtrl), typed(U'é', kCtrl)}},  // no control byte: CSI u
      {"C-M-é", {typed(U'é', kCtrl | kAlt)}},
      {"S-Tab", {named(VTERM_KEY_TAB, kShift)}},
      {"C-S-Up", {named(VTERM_KEY_UP, kCtrl | kShift)}},
      {"M-Enter", {named(VTERM_KEY_ENTER, kAlt)}},
      {"C--", {typed(U'-', kCtrl)}},
      {"- C", {typed(U'-'), typed(U'C')}},
      {"Escape : w q Enter",
       {named(VTERM_KEY_ESCAPE), typed(U':'), typed(U'w'), typed(U'q'), named(VTERM_KEY_ENTER)}},
      {"é 日 M-é M-日",
       {typed(U'é'), typed(U'日'), typed(0x1B), typed(U'é'), typed(0x1B), typed(U'日')}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_key_names(c.names);
    ASSERT_TRUE(parsed.ok()) << c.names << ": " << parsed.error();
    // KeyPress compares key, character and modifiers, so a modifier left over or lost fails the
    // case too.
    EXPECT_EQ(*parsed, c.expected) << c.names;
  }
}

TEST(KeyNames, UnknownKeyIsNamed) {
  struct Case {
    std::string_view names;
    std::string_view unknown;
  };
  // The error quotes the token with its prefixes, as in C-Nope. Two spaces in a row or one at the
  // end make an empty token, hence the empty names. The prefixes are case-sensitive although the
  // names are not, so c-x is unknown. M-C- loses its M-, but C- with nothing after it is no prefix
  // and no key.
  const Case cases[] = {
      {"Upp", "Upp"}, {"Up Nope Enter", "Nope"}, {"F13", "F13"},
      {"C-", "C-"},   {"M-C-", "M-C-"},          {"X-a", "X-a"},
      {"ab", "ab"},   {"Up  Down", ""},          {"Up ", ""},
      {"c-x", "c-x"}, {"\xff", "\xff"},          {"C-Nope", "C-Nope"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_key_names(c.names);
    ASSERT_FALSE(parsed.ok()) << c.names;
    EXPECT_EQ(parsed.error(), "unknown key `" + std::string(c.unknown) + "`") << c.names;
  }
  // Kept out of the table because an empty list has an error of its own, which quotes no key.
  EXPECT_FALSE(parse_key_names("").ok());
}

TEST(KeyNames, ControlActionTakesKeyNames) {
  auto parsed = parse_control_action("key:C-c Enter");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(std::get<TypeKeysAction>(*parsed).keys,
            (std::vector<KeyPress>{typed(0x03), named(VTERM_KEY_ENTER)}));
  auto bad = parse_control_action("key:Upp");
  ASSERT_FALSE(bad.ok());
  // The key parser's error passes through parse_control_action unchanged, without the list of
  // valid actions.
  EXPECT_EQ(bad.error(), "unknown key `Upp`");
  auto close = parse_control_action("close-with-client");
  ASSERT_TRUE(close.ok());
  EXPECT_TRUE(std::holds_alternative<CloseWithClientAction>(*close));
}

// What the emulator's keyboard sends, by the modes the program set.
TEST(KeyNames, BytesFollowTheProgramsKeyboardModes) {
  struct Case {
    std::string_view setup;  // output of the program before the keys
    std::string_view names;
    std::string_view bytes;
  };
  // In the CSI u rows the first number is the character's code and the second is 1 plus the
  // modifier bits: C-1 gives 49;5 with Ctrl as 4, S-Space 32;2 with Shift as 1. A modified arrow
  // keeps its CSI form even in application cursor mode. The row with C-Space states its length,
  // because a string_view made from the bare literal would end at the NUL byte.
  const Case cases[] = {
      {"", "Up Down Right Left", "\x1b[A\x1b[B\x1b[C\x1b[D"},
      {"\x1b[?1h", "Up Down Right Left", "\x1bOA\x1bOB\x1bOC\x1bOD"},
      {"\x1b[?1h\x1b[?1l", "Up", "\x1b[A"},
      {"\x1b[?1h", "C-Up", "\x1b[1;5A"},
      {"", "Home End", "\x1b[H\x1b[F"},
      {"\x1b[?1h", "Home End", "\x1bOH\x1bOF"},
      {"", "KP0 KPPlus KPEnter", "0+\r"},
      {"\x1b=", "KP0 KPPlus KPEnter", "\x1bOp\x1bOk\x1bOM"},
      {"\x1b=\x1b>", "KP5", "5"},
      {"", "Enter Tab Escape BSpace Space", "\r\t\x1b\x7f "},
      {"", "S-Tab", "\x1b[Z"},
      {"", "C-c C-Space C-a C-z", std::string_view("\x03\x00\x01\x1a", 4)},
      {"", "C-m C-i C-j C-[ C-M", "\r\t\n\x1b\r"},
      {"", "M-x M-Enter C-M-m", "\x1bx\x1b\r\x1b\r"},
      {"", "M-é M-日", "\x1b\xc3\xa9\x1b\xe6\x97\xa5"},
      {"", "C-1 S-Space C-Enter", "\x1b[49;5u\x1b[32;2u\x1b[13;5u"},
      {"", "F1 F4 F5 F12", "\x1bOP\x1bOS\x1b[15~\x1b[24~"},
      {"", "Insert Delete PageUp PageDown", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~"},
      {"", "é q", "\xc3\xa9q"},
  };
  for (const Case& c : cases) {
    // A new screen for each case, so that modes set by one setup do not reach the next.
    Screen screen(80, 24, 0);
    screen.feed(c.setup);
    auto keys = parse_key_names(c.names);
    ASSERT_TRUE(keys.ok()) << c.names;
    EXPECT_EQ(screen.key_bytes(*keys), c.bytes)
        << c.names << " after " << testing::PrintToString(c.setup);
  }
}

// The reply to a query waits in the screen's output until take_output collects it. key_bytes must
// return the bytes of the keys alone and leave that reply in place, neither mixing it in nor
// dropping it.
TEST(KeyNames, KeyBytesLeaveTheAnswersToQueriesAlone) {
  Screen screen(80, 24, 0);
  screen.feed("\x1b[6n");  // cursor position report, answered through the same output
  auto keys = parse_key_names("Up");
  EXPECT_EQ(screen.key_bytes(*keys), "\x1b[A");
  EXPECT_EQ(screen.take_output(), "\x1b[1;1R");
}

TEST(TerminalState, FollowsTheProgram) {
  Screen screen(80, 24, 0);
  TerminalState initial = screen.state();
  EXPECT_EQ(initial.cursor_row, 0);
  EXPECT_EQ(initial.cursor_col, 0);
  EXPECT_TRUE(initial.cursor_visible);
  EXPECT_FALSE(initial.application_cursor_keys);
  EXPECT_FALSE(initial.application_keypad);
  EXPECT_EQ(initial.window_title, "");

  // The escape sequence counts from 1 and the state from 0: 5;10 is row 4, column 9, and the x
  // then moves the cursor to column 10. The rest hides the cursor, turns on both application modes
  // and sets the title.
  screen.feed("\x1b[5;10Hx\x1b[?25l\x1b[?1h\x1b=\x1b]2;my title\x07");
  TerminalState later = screen.state();
  EXPECT_EQ(later.cursor_row, 4);
  EXPECT_EQ(later.cursor_col, 10);
  EXPECT_FALSE(later.cursor_visible);
  EXPECT_TRUE(later.application_cursor_keys);
  EXPECT_TRUE(later.application_keypad);
  EXPECT_EQ(later.window_title, "my title");
  EXPECT_EQ(screen.take_output(), "");  // asking typed nothing

  // Undoes each mode on the same screen, so the state must follow resets as well as sets. The byte
  // 0xff is not valid UTF-8 and comes back in the title as U+FFFD, the three bytes ef bf bd.
  screen.feed("\x1b]0;bad \xff title\x07\x1b[?25h\x1b[?1l\x1b>");
  TerminalState reset = screen.state();
  EXPECT_EQ(reset.window_title, "bad \xef\xbf\xbd title");
  EXPECT_TRUE(reset.cursor_visible);
  EXPECT_FALSE(reset.application_cursor_keys);
  EXPECT_FALSE(reset.application_keypad);
}

}  // namespace
}  // namespace kelto::orchestrator
