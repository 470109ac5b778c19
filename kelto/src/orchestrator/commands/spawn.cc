// Spawn: starts a program on a new terminal. `command` runs through /bin/sh -c; without it the
// user's shell runs. With `semantic` the reply waits until the program is ready (it has shown
// output and the screen has settled); with `wait` it waits for the program to end and carries
// its whole output. `timeout_ms` bounds both waits.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/commands/spawn_limits.h"
#include "orchestrator/control_action.h"
#include "orchestrator/process/process_stats.h"

extern char** environ;

namespace kelto::orchestrator {

namespace {

constexpr uint16_t kDefaultCols = 80;
constexpr uint16_t kDefaultRows = 24;
// How long the screen must stay still after the first output for a program to count as ready.
constexpr auto kSettle = std::chrono::milliseconds(100);
// The limit of a `semantic` wait when the request gives none.
constexpr uint64_t kDefaultReadyTimeoutMs = 10'000;

std::optional<std::string> check_size(const char* name, std::optional<uint16_t> value,
                                      uint16_t max) {
  if (value && (*value < 1 || *value > max)) {
    return std::string(name) + " must be from 1 to " + std::to_string(max) + ", not " +
           std::to_string(*value);
  }
  return std::nullopt;
}

std::optional<std::string> check_env(const protocol::StringMap& env) {
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return "invalid environment variable name `" + name + "`";
    }
    if (value.find('\0') != std::string::npos) {
      return "environment variable `" + name + "` holds a NUL byte";
    }
  }
  return std::nullopt;
}

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment, TERM for a colour terminal, then the request's variables on top.
// COLUMNS and LINES are dropped: the terminal's own size is the one that counts.
std::vector<std::string> child_environment(const std::optional<protocol::StringMap>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    if (name == "TERM" || name == "COLUMNS" || name == "LINES") continue;
    if (extra && extra->contains(std::string(name))) continue;
    env.emplace_back(*entry);
  }
  if (!extra || !extra->contains("TERM")) env.emplace_back("TERM=xterm-256color");
  if (extra) {
    for (const auto& [name, value] : *extra) env.push_back(name + "=" + value);
  }
  return env;
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && shell[0] == '/' && ::access(shell, X_OK) == 0) return shell;
  return "/bin/sh";
}

TerminalProgram terminal_program(const protocol::SpawnArgs& args) {
  TerminalProgram program;
  if (args.command) {
    program.program = "/bin/sh";
    program.argv = {"sh", "-c", *args.command};
  } else {
    program.program = user_shell();
    program.argv = {program.program.substr(program.program.rfind('/') + 1)};
  }
  program.env = child_environment(args.env);
  program.cols = args.cols.value_or(kDefaultCols);
  program.rows = args.rows.value_or(kDefaultRows);
  return program;
}

std::optional<std::string> check_limits(Orchestrator& orchestrator) {
  const Limits& limits = orchestrator.limits();
  if (orchestrator.shutting_down()) return "the orchestrator is shutting down";
  if (orchestrator.sessions().size() >= limits.max_terminals) {
    return "terminal limit reached: " + std::to_string(limits.max_terminals) +
           " terminals are open (close some, or raise --max-terminals)";
  }
  if (auto resident = resident_bytes()) {
    const uint64_t used_mb = *resident >> 20;
    if (used_mb >= orchestrator.max_memory_mb()) {
      return "memory limit reached: " + std::to_string(used_mb) + " MiB in use, limit " +
             std::to_string(orchestrator.max_memory_mb()) + " MiB";
    }
  }
  return std::nullopt;
}

// Ready: the program has shown something and the screen has kept still since, or it has ended.
asio::awaitable<bool> wait_ready(CommandContext& context, Session& session,
                                 Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (!session.running()) co_return true;
    if (session.first_output_at() && now - session.last_change_at() >= kSettle) co_return true;
    if (context.cancelled() || session.closed() || now >= deadline) co_return false;
    auto wake = deadline;
    if (session.first_output_at()) wake = std::min(wake, session.last_change_at() + kSettle);
    co_await context.wait_for_change(session, wake);
  }
}

asio::awaitable<void> wait_ended(CommandContext& context, Session& session,
                                 Clock::time_point deadline) {
  while (session.running() && !session.closed() && !context.cancelled() &&
         Clock::now() < deadline) {
    co_await context.wait_for_change(session, deadline);
  }
}

}  // namespace

Reply handle(CommandContext& context, const protocol::Spawn& command) {
  const protocol::SpawnArgs& args = command.args;
  const auto start = Clock::now();
  Orchestrator& orchestrator = context.orchestrator;
  const Limits& limits = orchestrator.limits();

  std::optional<std::string> invalid = check_spawn_strings(args);
  if (!invalid) invalid = check_size("cols", args.cols, kMaxCols);
  if (!invalid) invalid = check_size("rows", args.rows, kMaxRows);
  if (!invalid && args.max_lines && *args.max_lines > limits.max_scrollback) {
    invalid = "max_lines " + std::to_string(*args.max_lines) + " is above the limit of " +
              std::to_string(limits.max_scrollback) + " lines";
  }
  if (!invalid && args.env) invalid = check_env(*args.env);
  if (!invalid && args.command && args.command->find('\0') != std::string::npos) {
    invalid = "command holds a NUL byte";
  }
  std::optional<Pattern> extract;
  if (!invalid && args.extract_pattern) {
    auto compiled = co_await compile_pattern(context, *args.extract_pattern);
    if (compiled) {
      extract.emplace(std::move(compiled).value());
    } else {
      invalid = compiled.error();
    }
  }
  if (!invalid) invalid = check_limits(orchestrator);
  if (invalid) co_return error_result(std::move(*invalid));

  const auto id = orchestrator.sessions().take_id();
  if (!id) co_return error_result("no terminal ids left");
  Session::Setup setup;
  setup.id = *id;
  setup.title = args.title;
  setup.child = terminal_program(args);
  setup.command = args.command ? *args.command : setup.child.program;
  setup.max_lines = args.max_lines.value_or(limits.default_scrollback);
  setup.sweeper = &orchestrator.sweeper();
  auto started = Session::start(orchestrator.context(), std::move(setup));
  if (!started) co_return error_result(started.error());
  std::shared_ptr<Session> session = std::move(started).value();
  orchestrator.sessions().add(session);

  protocol::CommandResult result;
  result.id = *id;
  result.spawn_ms = elapsed_ms(start);
  const bool wait = args.wait.value_or(false);
  const bool semantic = args.semantic.value_or(false);
  bool ready = false;
  if (semantic) {
    const auto deadline = deadline_after(args.timeout_ms.value_or(kDefaultReadyTimeoutMs), start);
    ready = co_await wait_ready(context, *session, deadline);
  }
  if (wait) {
    const auto deadline =
        args.timeout_ms ? deadline_after(*args.timeout_ms, start) : Clock::time_point::max();
    co_await wait_ended(context, *session, deadline);
  }
  // Ready: when the settled screen last changed, or else when the first output came.
  if (ready && session->first_output_at()) {
    result.ready_ms = elapsed_ms(start, session->last_change_at());
  } else if (auto first = session->first_output_at()) {
    result.ready_ms = elapsed_ms(start, *first);
  }

  if (wait) {
    result.content = session->screen().history_text();
    result.running = session->running();
    result.exit_code = session->exit_code();
  }
  if (extract) {
    auto records = co_await extract_records(context, *extract, *session, true);
    if (records && *records) {
      result.extracted = std::move(*records).value();
    } else {
      // A failed Spawn leaves no terminal behind: the caller could not know its id.
      result.status = protocol::CommandStatus::Error;
      result.error = records ? records->error() : "cancelled";
    }
  }
  // Everything a finished program left is in this reply; keeping its terminal open would only
  // use up the terminal limit.
  const bool failed = result.status == protocol::CommandStatus::Error;
  if ((failed || (wait && !session->running())) && !session->closed()) {
    orchestrator.sessions().remove(*id);
    session->close(Orchestrator::kCloseGrace);
  }
  co_return result;
}

}  // namespace kelto::orchestrator
