// Batch: runs its commands in order, or all at once with `parallel`; `sub_results` holds their
// results in command order. With `stop_on_error` the first failed command ends the batch: in
// order, the rest are not run; in parallel, those still running are cancelled. A batch may hold
// batches. The batch itself succeeds; failures are in its sub_results.
//
// Each command starts once the connection has room in the memory budget, so that a batch that
// waits first and reads later makes its replies no faster than its client takes them. The
// results kept until the batch ends are charged to the connection; a batch whose results the
// budget cannot hold fails as a whole. A long batch lets other work run between its commands.
#include <exception>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/commands/command_table.h"
#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/commands/reply_limit.h"

namespace kelto::orchestrator {

namespace {

bool failed(const protocol::CommandResult& result) {
  return result.status == protocol::CommandStatus::Error;
}

asio::awaitable<protocol::CommandResult> run_guarded(CommandContext& context,
                                                     const protocol::SkillCommand& command) {
  try {
    co_return co_await run_command(context, command);
  } catch (const std::exception& e) {
    co_return error_result(std::string("internal error: ") + e.what());
  }
}

std::string stopped_summary(size_t index, const protocol::CommandResult& result) {
  return "stopped at command " + std::to_string(index + 1) + ": " + result.error.value_or("");
}

// A batch whose results outgrow one reply fails as a whole, and what it built is let go at once.
protocol::CommandResult too_large(size_t count) {
  return error_result(reply_too_large("the result of the batch's first " + std::to_string(count) +
                                      " command" + (count == 1 ? "" : "s")));
}

// Commands run (or started, in parallel) between two chances for other work to run.
constexpr size_t kCommandsPerTurn = 256;
// About what an item of a parallel batch takes while it runs: its result and coroutine frames.
constexpr size_t kParallelItemBytes = sizeof(protocol::CommandResult) + 1024;

asio::awaitable<void> let_others_run(CommandContext& context) {
  co_await asio::post(context.orchestrator.context().get_executor(), asio::use_awaitable);
}

asio::awaitable<void> wait_for_room(CommandContext& context) {
  if (context.client && context.request) {
    co_await context.client->wait_for_room(*context.request, *context.scope);
  }
}

protocol::CommandResult out_of_memory(const HeldMemory& held, size_t count, size_t bytes) {
  return error_result(held.refusal("the result of the batch's first " + std::to_string(count) +
                                       " command" + (count == 1 ? "" : "s"),
                                   bytes));
}

// The state the items of a parallel batch share; each item holds it, so it outlives them all.
struct ParallelRun {
  std::vector<protocol::CommandResult> results;
  std::shared_ptr<CancelScope> scope;
  Notifier finished;
  size_t running = 0;
  size_t reply_bytes = 0;
  size_t finished_count = 0;
  std::optional<size_t> first_failure;
  bool too_large = false;
  bool out_of_memory = false;
  HeldMemory* held = nullptr;  // the batch's, which waits for every item
};

asio::awaitable<void> run_item(const CommandContext& batch, std::shared_ptr<ParallelRun> run,
                               const protocol::SkillCommand& command, size_t index,
                               bool stop_on_error) {
  CommandContext context{batch.orchestrator, CancelScope::make(run->scope), batch.peer,
                         batch.client, batch.request};
  co_await wait_for_room(context);
  protocol::CommandResult result = co_await run_guarded(context, command);
  // An item that failed because an earlier failure cancelled it says so; one that finished
  // anyway keeps its real result.
  if (failed(result) && context.cancelled() && run->first_failure && *run->first_failure != index) {
    const uint64_t duration_ms = result.duration_ms;
    result = error_result("cancelled: command " + std::to_string(*run->first_failure + 1) +
                          " of the batch failed");
    result.duration_ms = duration_ms;
  }
  if (failed(result) && stop_on_error && !run->first_failure) {
    run->first_failure = index;
    run->scope->cancel();
  }
  ++run->finished_count;
  const size_t bytes = estimated_reply_bytes(result);
  run->reply_bytes += bytes;
  if (!run->too_large && !run->out_of_memory) {
    run->too_large = run->reply_bytes > kMaxReplyBytes;
    run->out_of_memory = !run->too_large && !run->held->fits(bytes);
    if (run->too_large || run->out_of_memory) run->scope->cancel();
  }
  if (!run->too_large && !run->out_of_memory) {
    run->held->add(bytes);
    run->results[index] = std::move(result);
  }
  --run->running;
  run->finished.notify();
}

asio::awaitable<protocol::CommandResult> run_parallel(CommandContext& context,
                                                      const protocol::BatchArgs& args) {
  HeldMemory held(context.client, context.request);
  const size_t item_bytes = args.commands.size() * kParallelItemBytes;
  if (!held.fits(item_bytes)) {
    co_return error_result(held.refusal(
        "a parallel batch of " + std::to_string(args.commands.size()) + " commands", item_bytes));
  }
  held.add(item_bytes);
  auto run = std::make_shared<ParallelRun>();
  run->held = &held;
  run->results.resize(args.commands.size());
  run->scope = CancelScope::make(context.scope);
  run->running = args.commands.size();
  const bool stop_on_error = args.stop_on_error.value_or(false);
  auto executor = context.orchestrator.context().get_executor();
  for (size_t i = 0; i < args.commands.size(); ++i) {
    if (i % kCommandsPerTurn == kCommandsPerTurn - 1) co_await let_others_run(context);
    asio::co_spawn(executor, run_item(context, run, args.commands[i], i, stop_on_error),
                   asio::detached);
  }
  // Every item ends promptly once cancelled, and the commands live in our caller until then.
  while (run->running > 0) {
    co_await wait_any({&run->finished}, Clock::time_point::max());
  }
  if (run->too_large) co_return too_large(run->finished_count);
  if (run->out_of_memory) co_return out_of_memory(held, run->finished_count, run->reply_bytes);
  protocol::CommandResult result;
  if (run->first_failure) {
    result.summary = stopped_summary(*run->first_failure, run->results[*run->first_failure]);
  }
  result.sub_results = std::move(run->results);
  co_return result;
}

asio::awaitable<protocol::CommandResult> run_in_order(CommandContext& context,
                                                      const protocol::BatchArgs& args) {
  HeldMemory held(context.client, context.request);
  std::vector<protocol::CommandResult> results;
  results.reserve(args.commands.size());
  protocol::CommandResult batch;
  size_t reply_bytes = 0;
  for (size_t i = 0; i < args.commands.size() && !context.cancelled(); ++i) {
    if (i % kCommandsPerTurn == kCommandsPerTurn - 1) co_await let_others_run(context);
    co_await wait_for_room(context);
    if (context.cancelled()) break;
    results.push_back(co_await run_guarded(context, args.commands[i]));
    const size_t bytes = estimated_reply_bytes(results.back());
    reply_bytes += bytes;
    if (reply_bytes > kMaxReplyBytes) co_return too_large(i + 1);
    // The result's record is already counted with its command (connection.cc).
    if (!held.fits(bytes)) co_return out_of_memory(held, i + 1, reply_bytes);
    held.add(bytes);
    if (failed(results.back()) && args.stop_on_error.value_or(false)) {
      batch.summary = stopped_summary(i, results.back());
      break;
    }
  }
  batch.sub_results = std::move(results);
  co_return batch;
}

}  // namespace

Reply handle(CommandContext& context, const protocol::Batch& command) {
  if (command.args.parallel.value_or(false)) co_return co_await run_parallel(context, command.args);
  co_return co_await run_in_order(context, command.args);
}

}  // namespace kelto::orchestrator
