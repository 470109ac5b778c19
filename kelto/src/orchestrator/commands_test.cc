// The command handlers run in-process against an orchestrator without a socket: real programs on
// real terminals, driven through the same dispatch as requests from a client.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "orchestrator/commands/command_table.h"
#include "orchestrator/version.h"

namespace kelto::orchestrator {
namespace {

using protocol::CommandResult;
using protocol::CommandStatus;
using protocol::SkillCommand;

// Fixture that runs commands as coroutines on an io_context the test thread drives itself.
// Coroutines advance only while a test is inside finish(), context_.poll() or the destructor, so a
// test decides when a started command makes progress. run() starts one command and drives it to
// its end; start() and finish() split that in two, so that another command or a cancellation can
// come in between.
class Commands : public ::testing::Test {
 protected:
  explicit Commands(Limits limits = {}) : orchestrator_(context_, Options{limits, true, true}) {}

  // Shutdown only begins the teardown; running the context afterwards, for at most 5 seconds,
  // gives coroutines and their handlers a chance to end while the members they refer to still
  // exist.
  ~Commands() override {
    orchestrator_.shutdown();
    context_.run_for(std::chrono::seconds(5));
  }

  // Runs the command to its end. A test that hangs fails here instead of hanging the suite.
  CommandResult run(const SkillCommand& command,
                    std::shared_ptr<CancelScope> scope = CancelScope::make()) {
    std::optional<CommandResult> result;
    start(command, scope, result);
    finish(result);
    return std::move(*result);
  }

  // The command is copied: it must live as long as the coroutine that runs it.
  void start(SkillCommand command, std::shared_ptr<CancelScope> scope,
             std::optional<CommandResult>& result) {
    // detached drops the coroutine's completion, an exception included, so `result` being filled
    // is the only sign that the command ended. `result` is captured by reference and must outlive
    // the coroutine.
    asio::co_spawn(
        context_,
        [this, command = std::move(command), scope, &result]() -> asio::awaitable<void> {
          // The context lives in the coroutine's frame, so the reference the handler takes stays
          // valid across its suspensions.
          CommandContext context{orchestrator_, scope};
          result = co_await run_command(context, command);
        },
        asio::detached);
  }

  void finish(std::optional<CommandResult>& result) {
    // The context runs in slices of 50 ms, so the deadline is checked even when no handler becomes
    // ready.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!result && Clock::now() < deadline) context_.run_one_for(std::chrono::milliseconds(50));
    if (!result) {
      ADD_FAILURE() << "command did not finish";
      // Callers dereference the result without a check, so a failed wait still leaves a default
      // one behind.
      result.emplace();
    }
  }

  // Starts a command without waiting for its end and returns the terminal's id, or 0 when there is
  // none. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  uint32_t spawn(std::string command) {
    protocol::Spawn spawn;
    spawn.args.title = "test";
    spawn.args.command = std::move(command);
    CommandResult result = run(spawn);
    EXPECT_EQ(result.status, CommandStatus::Success) << result.error.value_or("");
    return result.id.value_or(0);
  }

  // The default of 10 seconds is below the 20 seconds of finish(), so a pattern that never appears
  // is reported by the command's own timeout message.
  CommandResult wait_until(uint32_t id, std::string pattern, uint64_t timeout_ms = 10'000) {
    return run(protocol::WaitUntil{id, std::move(pattern), timeout_ms});
  }

  // Declared before the orchestrator, which is constructed with it, and therefore destroyed after
  // it.
  asio::io_context context_{1};
  Orchestrator orchestrator_;
};

// Checks that the command failed and returns its message, so a test can compare the text in one
// expression. A missing message becomes an empty string.
std::string error_of(const CommandResult& result) {
  EXPECT_EQ(result.status, CommandStatus::Error);
  return result.error.value_or("");
}

// The patterns here must be valid: WaitUntil compiles its pattern before it looks up the terminal,
// so a bad one would give a different error.
TEST_F(Commands, EveryCommandOnAnUnknownTerminalSaysSo) {
  const SkillCommand commands[] = {
      protocol::ScreenWrite{77, "x"},
      protocol::ScreenRead{77, true},
      protocol::ScreenControl{77, "interrupt"},
      protocol::ScreenClose{77, "single"},
      protocol::WaitUntil{77, "x", 0},
      protocol::WaitUntilStable{77, 0, 0},
      protocol::ScreenDiff{77},
      protocol::GetProcessState{77},
      protocol::Extract{77, "x", false},
  };
  for (const SkillCommand& command : commands) {
    EXPECT_EQ(error_of(run(command)), "no terminal with id 77") << command.name();
  }
}

// An exit code of 3 is still a successful command: the code is reported in exit_code, not as an
// error.
TEST_F(Commands, SpawnWithWaitReturnsTheWholeRunAndClosesTheTerminal) {
  protocol::Spawn spawn;
  spawn.args.title = "records";
  spawn.args.command = "for i in 1 2 3; do echo \"row $i=v$i\"; done; exit 3";
  spawn.args.wait = true;
  spawn.args.timeout_ms = 10'000;
  // Each match becomes one map keyed by group name; the third line, "row 3=v3", gives key "3" and
  // value "v3".
  spawn.args.extract_pattern = R"(row (?P<key>\d)=(?P<value>\w+))";
  CommandResult result = run(spawn);
  ASSERT_EQ(result.status, CommandStatus::Success) << result.error.value_or("");
  EXPECT_EQ(result.content, "row 1=v1\nrow 2=v2\nrow 3=v3");
  EXPECT_EQ(result.running, false);
  EXPECT_EQ(result.exit_code, 3);
  ASSERT_TRUE(result.extracted);
  ASSERT_EQ(result.extracted->size(), 3u);
  EXPECT_EQ((*result.extracted)[2].at("key"), "3");
  EXPECT_EQ((*result.extracted)[2].at("value"), "v3");
  EXPECT_TRUE(result.spawn_ms);
  // The result still carries the id, but the terminal behind it is already gone.
  EXPECT_EQ(error_of(run(protocol::GetProcessState{*result.id})),
            "no terminal with id " + std::to_string(*result.id));
}

TEST_F(Commands, ExitCodesIncludingSignals) {
  struct Case {
    std::string command;
    int32_t exit_code;
  };
  // A program ended by a signal reports 128 plus the signal's number, as shells do: SIGTERM is 15
  // and gives 143, SIGKILL is 9 and gives 137. `$$` makes the shell signal itself.
  const Case cases[] = {{"exit 0", 0},
                        {"exit 255", 255},
                        {"kill -TERM $$", 128 + SIGTERM},
                        {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& c : cases) {
    protocol::Spawn spawn;
    spawn.args.title = "exit";
    spawn.args.command = c.command;
    spawn.args.wait = true;
    CommandResult result = run(spawn);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
  }
}

// Running out of time is not an error here, unlike in WaitUntil: the result is a success with
// running set and no exit code, and the terminal can still be queried.
TEST_F(Commands, SpawnWaitTimeoutLeavesTheProgramRunning) {
  protocol::Spawn spawn;
  spawn.args.title = "slow";
  spawn.args.command = "echo started; exec sleep 60";
  spawn.args.wait = true;
  spawn.args.timeout_ms = 300;
  CommandResult result = run(spawn);
  ASSERT_EQ(result.status, CommandStatus::Success);
  EXPECT_EQ(result.running, true);
  EXPECT_FALSE(result.exit_code);
  const auto state = run(protocol::GetProcessState{*result.id});
  EXPECT_EQ(state.running, true);
}

TEST_F(Commands, SpawnRefusesBadArgumentsBeforeStartingAnything) {
  struct Case {
    std::function<void(protocol::SpawnArgs&)> change;
    std::string message_part;
  };
  const Case cases[] = {
      {[](auto& a) { a.cols = 0; }, "cols must be from 1 to"},
      {[](auto& a) { a.rows = Screen::kMaxRows + 1; }, "rows must be from 1 to"},
      {[](auto& a) { a.max_lines = 2'000'000; }, "max_lines 2000000 is above the limit"},
      {[](auto& a) {
         a.env = protocol::StringMap{{"A=B", "x"}};
       },
       "invalid environment variable"},
      {[](auto& a) {
         a.env = protocol::StringMap{{"", "x"}};
       },
       "invalid environment variable"},
      {[](auto& a) {
         // The explicit length keeps the NUL inside the string; without it the constructor would
         // stop there and pass a harmless "x".
         a.env = protocol::StringMap{{"A", std::string("x\0y", 3)}};
       },
       "NUL"},
      {[](auto& a) { a.command = std::string("echo\0x", 6); }, "NUL"},
      {[](auto& a) { a.extract_pattern = "(unclosed"; }, "invalid pattern: missing )"},
  };
  for (const Case& c : cases) {
    protocol::Spawn spawn;
    spawn.args.title = "bad";
    c.change(spawn.args);
    EXPECT_NE(error_of(run(spawn)).find(c.message_part), std::string::npos) << c.message_part;
  }
  // Every refusal must come before a session is registered, so the table is still empty after all
  // the cases.
  EXPECT_EQ(orchestrator_.sessions().size(), 0u);
}

// Closing terminal 1 does not free its number: the next one is 2, so an old id cannot come to mean
// another terminal.
TEST_F(Commands, IdsStartAtOneAndAreNeverReused) {
  const uint32_t first = spawn("exec sleep 60");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(run(protocol::ScreenClose{first, "single"}).status, CommandStatus::Success);
  EXPECT_EQ(spawn("exec sleep 60"), 2u);
}

TEST_F(Commands, EnvironmentAndTerminalSize) {
  protocol::Spawn spawn;
  spawn.args.title = "env";
  spawn.args.command = "echo \"[$TERM] [$KELTO_TEST] [$COLUMNS]\"; stty size";
  spawn.args.env = protocol::StringMap{{"KELTO_TEST", "a b"}};
  spawn.args.cols = 50;
  spawn.args.rows = 7;
  spawn.args.wait = true;
  CommandResult result = run(spawn);
  // COLUMNS is expected to be empty: the size is set on the terminal itself, where `stty size`
  // reads it as rows first, then columns.
  EXPECT_EQ(result.content, "[xterm-256color] [a b] []\n7 50");
}

TEST_F(Commands, WaitUntilSaysWhetherItTimedOutOrTheProgramEnded) {
  const uint32_t quiet = spawn("exec sleep 60");
  const std::string timed_out = error_of(wait_until(quiet, "never", 50));
  EXPECT_NE(timed_out.find("timed out after 50 ms"), std::string::npos) << timed_out;

  const uint32_t ending = spawn("echo bye; exit 4");
  // The program's end is reported without waiting out the 10 seconds, because the handler looks at
  // running() before the deadline.
  const std::string ended = error_of(wait_until(ending, "never"));
  EXPECT_EQ(ended, "the program of terminal " + std::to_string(ending) +
                       " exited with code 4 before the pattern appeared");

  // Output written just before the end still counts.
  const uint32_t last_words = spawn("printf 'last words'; exit 0");
  // The handler searches changed text before it looks at whether the program still runs, so a
  // match on the final screen wins over the exit.
  CommandResult matched = wait_until(last_words, "last words");
  EXPECT_EQ(matched.status, CommandStatus::Success) << matched.error.value_or("");

  EXPECT_NE(error_of(wait_until(quiet, "(")).find("invalid pattern"), std::string::npos);
}

TEST_F(Commands, WaitUntilSeesInputTypedLater) {
  // The terminal may echo the typed "hello" too, so the "got:" prefix makes sure the wait matches
  // the program's answer and not the echo.
  const uint32_t id = spawn("read line; echo \"got:$line\"; exec sleep 60");
  std::optional<CommandResult> waiting;
  protocol::WaitUntil wait{id, "got:hello", 10'000};
  // This only queues the wait; the run() of the ScreenWrite below drives both coroutines on the
  // same context.
  start(wait, CancelScope::make(), waiting);
  EXPECT_EQ(run(protocol::ScreenWrite{id, "hello\r"}).status, CommandStatus::Success);
  finish(waiting);
  EXPECT_EQ(waiting->status, CommandStatus::Success) << waiting->error.value_or("");
  EXPECT_NE(waiting->content->view().find("got:hello"), std::string::npos);
}

TEST_F(Commands, PendingWaitsOnOneTerminalEndOnlyWhenTheirPatternMatches) {
  const uint32_t id = spawn("read a; echo \"got:$a\"; read b; echo \"got:$b\"; exec sleep 60");
  constexpr size_t kEach = 20;
  std::vector<std::optional<CommandResult>> first(kEach), second(kEach);
  for (size_t i = 0; i < kEach; ++i) {
    start(protocol::WaitUntil{id, "got:one", 10'000}, CancelScope::make(), first[i]);
    // Counted repetitions are compiled and matched the way slow patterns are.
    start(protocol::WaitUntil{id, "got:t{1}wo", 10'000}, CancelScope::make(), second[i]);
  }
  context_.run_for(std::chrono::milliseconds(100));
  const auto finished = [](const auto& results) {
    return std::count_if(results.begin(), results.end(), [](const auto& r) { return bool(r); });
  };
  EXPECT_EQ(finished(first) + finished(second), 0);

  EXPECT_EQ(run(protocol::ScreenWrite{id, "one\r"}).status, CommandStatus::Success);
  for (auto& result : first) finish(result);
  context_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(finished(second), 0);
  for (const auto& result : first) EXPECT_EQ(result->status, CommandStatus::Success);

  EXPECT_EQ(run(protocol::ScreenWrite{id, "two\r"}).status, CommandStatus::Success);
  for (auto& result : second) {
    finish(result);
    EXPECT_EQ(result->status, CommandStatus::Success) << result->error.value_or("");
    EXPECT_NE(result->content->view().find("got:two"), std::string::npos);
  }
}

TEST_F(Commands, CancelledWaitEndsAtOnce) {
  const uint32_t id = spawn("exec sleep 60");
  auto scope = CancelScope::make();
  std::optional<CommandResult> waiting;
  // 60 seconds is more than finish() allows, so only the cancellation can end this wait in time.
  protocol::WaitUntil wait{id, "never", 60'000};
  start(wait, scope, waiting);
  // Lets the wait start and suspend without blocking the test, so that the cancellation reaches a
  // command already waiting.
  context_.poll();
  ASSERT_FALSE(waiting);
  scope->cancel();
  finish(waiting);
  EXPECT_EQ(error_of(*waiting), "cancelled");
}

TEST_F(Commands, CloseReapsTheWholeProgram) {
  // The shell ignores SIGHUP, so only the SIGKILL after the grace period ends it.
  const uint32_t id = spawn("trap '' HUP; echo ready; while :; do sleep 1; done");
  // "ready" is printed after the trap is set. Closing earlier could let SIGHUP end the shell, with
  // a different exit code.
  ASSERT_EQ(wait_until(id, "ready").status, CommandStatus::Success);
  // The pid is taken now because the session cannot be looked up once the terminal is closed.
  const pid_t pid = orchestrator_.sessions().find(id)->pid();
  CommandResult closed = run(protocol::ScreenClose{id, "single"});
  ASSERT_EQ(closed.status, CommandStatus::Success);
  EXPECT_EQ(closed.running, false);
  EXPECT_EQ(closed.exit_code, 128 + SIGKILL);
  // Already reaped by us: nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means the process is no longer a child of this one, so no zombie is left.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Commands, CloseTargets) {
  spawn("exec sleep 60");
  spawn("exec sleep 60");
  EXPECT_EQ(error_of(run(protocol::ScreenClose{std::nullopt, "single"})),
            "ScreenClose with target `single` needs an id");
  // Neither refused call closes anything, which is why the "all" below still counts 2 terminals.
  EXPECT_EQ(error_of(run(protocol::ScreenClose{1, "some"})),
            "unknown target `some`, expected `single` or `all`");
  CommandResult all = run(protocol::ScreenClose{std::nullopt, "all"});
  EXPECT_EQ(all.summary, "closed 2 terminals");
  EXPECT_EQ(orchestrator_.sessions().size(), 0u);
}

TEST_F(Commands, InOrderBatchStopsAtTheFirstFailureOnlyWhenAsked) {
  auto batch = [](std::optional<bool> stop_on_error) {
    protocol::Batch b;
    b.args.commands = {protocol::Hello{"a"}, protocol::GetProcessState{99}, protocol::Hello{"b"}};
    b.args.stop_on_error = stop_on_error;
    return b;
  };
  CommandResult stopped = run(batch(true));
  ASSERT_EQ(stopped.status, CommandStatus::Success);
  // The failing command's result is kept and the third command gets none. The batch itself
  // succeeds, and its summary counts from 1, so index 1 is "command 2".
  ASSERT_EQ(stopped.sub_results->size(), 2u);
  EXPECT_EQ((*stopped.sub_results)[1].error, "no terminal with id 99");
  EXPECT_EQ(stopped.summary, "stopped at command 2: no terminal with id 99");

  // An unset stop_on_error behaves like false: the third command runs after the failure and there
  // is no summary.
  for (auto flag : {std::optional<bool>(false), std::optional<bool>()}) {
    CommandResult all = run(batch(flag));
    ASSERT_EQ(all.sub_results->size(), 3u);
    EXPECT_EQ((*all.sub_results)[2].status, CommandStatus::Success);
    EXPECT_FALSE(all.summary);
  }
}

TEST_F(Commands, ParallelBatchKeepsCommandOrderAndNests) {
  protocol::Batch inner;
  inner.args.commands = {protocol::Wait{10}, protocol::Hello{"inner"}};
  protocol::Batch outer;
  outer.args.parallel = true;
  // The first finishes last; its result still comes first.
  outer.args.commands = {protocol::Wait{200}, inner, protocol::GetProcessState{5}};
  const auto start = Clock::now();
  CommandResult result = run(outer);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  ASSERT_EQ(result.sub_results->size(), 3u);
  EXPECT_GE((*result.sub_results)[0].duration_ms, 200u);
  EXPECT_EQ((*result.sub_results)[1].sub_results->size(), 2u);
  // Second result of the outer batch, then the second of the inner one: the reply to Hello, which
  // carries the version.
  EXPECT_EQ((*(*result.sub_results)[1].sub_results)[1].version, kVersion);
  EXPECT_EQ((*result.sub_results)[2].error, "no terminal with id 5");
}

TEST_F(Commands, ParallelBatchStopOnErrorCancelsWhatStillRuns) {
  protocol::Batch batch;
  batch.args.parallel = true;
  batch.args.stop_on_error = true;
  // The wait of 60 seconds can only end within the 10 seconds checked below if the failure of the
  // second command cancels it.
  batch.args.commands = {protocol::Wait{60'000}, protocol::GetProcessState{5},
                         protocol::Hello{"x"}};
  const auto start = Clock::now();
  CommandResult result = run(batch);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // Unlike an in-order batch that stops, a parallel one has a result for each command: the
  // cancelled wait names the command that failed, and Hello still succeeds.
  ASSERT_EQ(result.sub_results->size(), 3u);
  EXPECT_EQ((*result.sub_results)[0].error, "cancelled: command 2 of the batch failed");
  EXPECT_EQ((*result.sub_results)[1].error, "no terminal with id 5");
  EXPECT_EQ((*result.sub_results)[2].status, CommandStatus::Success);
  EXPECT_EQ(result.summary, "stopped at command 2: no terminal with id 5");
}

TEST_F(Commands, ExtractOverScreenOrHistory) {
  protocol::Spawn spawn;
  spawn.args.title = "long";
  spawn.args.command = "for i in $(seq 1 30); do echo item=$i; done; exec sleep 60";
  // With 5 rows, most of the 30 lines scroll off the screen, so the two extracts must differ.
  spawn.args.rows = 5;
  const uint32_t id = run(spawn).id.value_or(0);
  ASSERT_EQ(wait_until(id, "item=30").status, CommandStatus::Success);
  const std::string pattern = R"(item=(?P<n>\d+))";
  CommandResult history = run(protocol::Extract{id, pattern, true});
  ASSERT_EQ(history.extracted->size(), 30u);
  EXPECT_EQ(history.extracted->front().at("n"), "1");
  CommandResult screen = run(protocol::Extract{id, pattern, false});
  // An upper bound, not an exact count: the cursor's line after the last newline can take up a
  // row.
  EXPECT_LE(screen.extracted->size(), 5u);
  EXPECT_EQ(screen.extracted->back().at("n"), "30");
}

// The same fixture with room for 1 terminal and at most 1000 lines for each, so both limits are
// reached cheaply.
class SmallLimits : public Commands {
 protected:
  SmallLimits() : Commands(Limits{1, 100, 1000}) {}
};

TEST_F(SmallLimits, TerminalLimitIsAClearError) {
  spawn("exec sleep 60");
  protocol::Spawn second;
  second.args.title = "second";
  EXPECT_NE(error_of(run(second)).find("terminal limit reached: 1 terminals are open"),
            std::string::npos);
  protocol::Spawn big;
  big.args.title = "big";
  // One above the limit. The first terminal is still open, so the message also shows that
  // max_lines is checked before the number of terminals.
  big.args.max_lines = 1001;
  EXPECT_EQ(error_of(run(big)), "max_lines 1001 is above the limit of 1000 lines");
}

}  // namespace
}  // namespace kelto::orchestrator
