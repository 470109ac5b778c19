// ScreenClose: "single" closes the terminal `id`, "all" every terminal. The program's process
// groups get SIGHUP and, if still running after a short grace, SIGKILL; the reply comes once the
// programs have been reaped (or the grace is well over).
#include <vector>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

namespace {

std::shared_ptr<Session> close_session(Orchestrator& orchestrator, uint32_t id) {
  auto session = orchestrator.sessions().remove(id);
  if (session) session->close(Orchestrator::kCloseGrace);
  return session;
}

// Waiting is bounded: a program stuck in the kernel cannot hold the reply forever.
asio::awaitable<void> wait_reaped(CommandContext& context,
                                  const std::vector<std::shared_ptr<Session>>& sessions) {
  const auto deadline = Clock::now() + Orchestrator::kCloseGrace + std::chrono::seconds(1);
  for (const auto& session : sessions) {
    while (session->running() && !context.cancelled() && Clock::now() < deadline) {
      co_await context.wait_for_change(*session, deadline);
    }
  }
}

}  // namespace

Reply handle(CommandContext& context, const protocol::ScreenClose& command) {
  Orchestrator& orchestrator = context.orchestrator;
  std::vector<std::shared_ptr<Session>> closed;
  if (command.target == "single") {
    if (!command.id) co_return error_result("ScreenClose with target `single` needs an id");
    auto session = close_session(orchestrator, *command.id);
    if (!session) co_return error_result(no_terminal(*command.id));
    closed.push_back(std::move(session));
  } else if (command.target == "all") {
    for (const auto& session : orchestrator.sessions().all()) {
      closed.push_back(close_session(orchestrator, session->id()));
    }
  } else {
    co_return error_result("unknown target `" + command.target + "`, expected `single` or `all`");
  }
  co_await wait_reaped(context, closed);

  protocol::CommandResult result;
  if (command.target == "single") {
    result.id = closed.front()->id();
    result.running = closed.front()->running();
    result.exit_code = closed.front()->exit_code();
  } else {
    result.summary =
        "closed " + std::to_string(closed.size()) + " terminal" + (closed.size() == 1 ? "" : "s");
  }
  result.active_terminals = static_cast<uint32_t>(orchestrator.sessions().running());
  co_return result;
}

}  // namespace kelto::orchestrator
