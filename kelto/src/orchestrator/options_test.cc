/*
 * Runs parse_command_line on literal argument lists, checks which alternative of the returned
 * variant comes back, then the values inside it. ASSERT_TRUE on the alternative guards the
 * std::get calls after it, which would otherwise throw. Error cases look for a fragment of the
 * message, so the wording around it may change.
 */
#include "orchestrator/options.h"

#include <gtest/gtest.h>

namespace kelto::orchestrator {
namespace {

ParsedCommandLine parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

TEST(CommandLine, HowTheClientStartsUs) {
  auto parsed = parse({"--headless", "--no-takeover"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& options = std::get<Options>(parsed);
  EXPECT_TRUE(options.headless);
  EXPECT_TRUE(options.no_takeover);
  // Compared with a default Limits, so this follows a changed default; the next line pins 64 MiB,
  // 67108864 bytes.
  EXPECT_EQ(options.limits.max_terminals, Limits{}.max_terminals);
  EXPECT_EQ(options.limits.max_line_bytes, 64u << 20);
}

TEST(CommandLine, LimitsInBothSpellings) {
  auto parsed = parse({"--max-terminals", "3", "--scrollback=50", "--max-scrollback", "100",
                       "--max-line-bytes=4096", "--max-memory-mb", "512", "--idle-exit=30"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Limits& limits = std::get<Options>(parsed).limits;
  EXPECT_EQ(limits.max_terminals, 3u);
  EXPECT_EQ(limits.default_scrollback, 50u);
  EXPECT_EQ(limits.max_scrollback, 100u);
  EXPECT_EQ(limits.max_line_bytes, 4096u);
  EXPECT_EQ(limits.max_memory_mb, 512u);
  EXPECT_FALSE(std::get<Options>(parsed).no_takeover);
  EXPECT_EQ(std::get<Options>(parsed).idle_exit_seconds, 30u);
  EXPECT_EQ(std::get<Options>(parse({})).idle_exit_seconds, 0u);  // never
}

TEST(CommandLine, HelpAndVersionWinOverEverythingElse) {
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--headless", "--help"})));
  // --bogus is a usage error on its own, yet --version before it still decides the result.
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version", "--bogus"})));
  EXPECT_NE(usage_text().find("--max-terminals"), std::string::npos);
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view message_part;
  };
  // A number must be used up whole and fit its range: 4294967296 is one more than uint32_t holds
  // and must be refused, not wrapped to 0. --idle-exit refuses 0 although the field's default 0
  // means never, so never is had by leaving the option out.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--max-terminals"}, "needs a value"},
      {{"--max-terminals", "0"}, "from 1 to"},
      {{"--max-terminals=-1"}, "not '-1'"},
      {{"--max-terminals=12abc"}, "not '12abc'"},
      {{"--max-terminals=4294967296"}, "to 4294967295"},
      {{"--max-line-bytes=10"}, "from 1024"},
      {{"--idle-exit", "0"}, "from 1 to"},
      {{"--scrollback=200", "--max-scrollback=100"}, "larger than --max-scrollback"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.args.front();
    EXPECT_NE(std::get<UsageError>(parsed).message.find(c.message_part), std::string::npos)
        << std::get<UsageError>(parsed).message;
  }
}

}  // namespace
}  // namespace kelto::orchestrator
