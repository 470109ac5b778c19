/*
 * Checks parse_control_action from its text input to the variant or error it returns. Accepted
 * actions are compared by alternative and by field, refused ones by the parts of the message a
 * client relies on. The size and length cases sit at or next to the limits, so a change of a
 * comparison there shows up as a failure.
 */
#include "orchestrator/control_action.h"

#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::orchestrator {
namespace {

TEST(ControlAction, NamedActions) {
  struct Case {
    std::string_view name;
    ControlAction expected;
  };
  const Case cases[] = {
      {"interrupt", KeyAction{VINTR, '\x03'}}, {"eof", KeyAction{VEOF, '\x04'}},
      {"suspend", KeyAction{VSUSP, '\x1a'}},   {"quit", KeyAction{VQUIT, '\x1c'}},
      {"terminate", SignalAction{SIGTERM}},    {"kill", SignalAction{SIGKILL}},
      {"hangup", SignalAction{SIGHUP}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_control_action(c.name);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    // Must come before the std::get calls below, which throw when the variant holds another
    // alternative; ASSERT ends the test first.
    ASSERT_EQ(parsed->index(), c.expected.index()) << c.name;
    // The else branch takes whatever is not a KeyAction for a SignalAction, so a case of a third
    // kind needs a branch of its own.
    if (auto* key = std::get_if<KeyAction>(&c.expected)) {
      EXPECT_EQ(std::get<KeyAction>(*parsed).cc_index, key->cc_index) << c.name;
      EXPECT_EQ(std::get<KeyAction>(*parsed).fallback, key->fallback) << c.name;
    } else {
      EXPECT_EQ(std::get<SignalAction>(*parsed).signal, std::get<SignalAction>(c.expected).signal)
          << c.name;
    }
  }
}

TEST(ControlAction, ResizeTakesColsByRowsWithinTheScreenLimits) {
  auto parsed = parse_control_action("resize:120x40");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(std::get<ResizeAction>(*parsed).cols, 120);
  EXPECT_EQ(std::get<ResizeAction>(*parsed).rows, 40);

  // Both limits are inclusive; the list below has each of them plus one.
  auto largest =
      parse_control_action("resize:" + std::to_string(kMaxCols) + "x" + std::to_string(kMaxRows));
  EXPECT_TRUE(largest.ok());

  // These fail in different places: no x, an empty side, zero, a sign or space that from_chars
  // does not take, text left after the rows, a value above the limit, and one too large for
  // unsigned. kMaxCols + 1 is computed as int, so it cannot wrap.
  for (const std::string& bad : std::vector<std::string>{
           "resize:", "resize:80", "resize:80x", "resize:x24", "resize:0x24", "resize:80x0",
           "resize:-1x24", "resize:80x24x2", "resize: 80x24",
           "resize:" + std::to_string(kMaxCols + 1) + "x24",
           "resize:80x" + std::to_string(kMaxRows + 1), "resize:99999999999x1"}) {
    auto parsed_bad = parse_control_action(bad);
    ASSERT_FALSE(parsed_bad.ok()) << bad;
    EXPECT_NE(parsed_bad.error().find("resize:COLSxROWS"), std::string::npos) << bad;
  }
}

TEST(ControlAction, UnknownActionNamesEveryValidOne) {
  // Names match whole and by case. "resize" lacks the colon of the prefix and "kill " has a space
  // too many, so both count as unknown, not as malformed.
  for (std::string_view bad : {"", "Interrupt", "ctrl-c", "resize", "kill "}) {
    auto parsed = parse_control_action(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    const std::string& message = parsed.error();
    EXPECT_NE(message.find("unknown action `" + std::string(bad) + "`"), std::string::npos)
        << message;
    for (std::string_view valid : {"interrupt", "eof", "suspend", "quit", "terminate", "kill",
                                   "hangup", "resize:COLSxROWS"}) {
      EXPECT_NE(message.find(valid), std::string::npos) << valid;
    }
  }
}

// An action of megabytes costs little to refuse, and its error quotes only its start.
TEST(ControlAction, AHugeActionIsRefusedBrieflyAndQuotedShort) {
  struct Case {
    std::string action;
    std::string error_start;
  };
  std::string many_keys = "key:a";  // 65535 bytes of names
  // Adds 32767 times two bytes to the first "a", which makes 65535. One more " a" gives 65537, the
  // shortest list of this shape above the limit of 65536.
  for (int i = 1; i < 32 * 1024; ++i) many_keys += " a";
  std::string many_e_acute;
  for (int i = 0; i < 500; ++i) many_e_acute += "\xc3\xa9";
  // An error quotes 64 bytes at most: "x" and 63 y, or the 7 bytes of "resize:" and 57 nines.
  const Case cases[] = {
      {many_keys + " a", "key:NAMES of 65537 bytes is longer than the limit of 65536"},
      {"x" + std::string(100'000, 'y'), "unknown action `x" + std::string(63, 'y') + "...`"},
      {"resize:" + std::string(100'000, '9'), "invalid size in `resize:" + std::string(57, '9')},
      // Cut where a character starts: 63 bytes, then a two-byte letter.
      {std::string(63, 'z') + many_e_acute, "unknown action `" + std::string(63, 'z') + "...`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_control_action(c.action);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().substr(0, c.error_start.size()), c.error_start);
    EXPECT_LT(parsed.error().size(), 400u);
  }
  // One byte below the limit the same list parses, so the refusal above is due to length alone.
  EXPECT_TRUE(parse_control_action(many_keys).ok());
}

}  // namespace
}  // namespace kelto::orchestrator
