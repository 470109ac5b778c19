// kelto: the orchestrator for Linux. Serves terminal sessions to clients over a Unix socket in
// the user's runtime directory until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/cli/subcommands.h"
#include "orchestrator/idle_exit.h"
#include "orchestrator/listener.h"
#include "orchestrator/options.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/version.h"
#include "posix/runtime_dir.h"

namespace {

using namespace kelto::orchestrator;

// After a shutdown, connections may write their last replies until this long after it began
// (a client that reads them takes milliseconds), and for kMinFlushTime at least.
constexpr auto kShutdownTime = std::chrono::milliseconds(750);
constexpr auto kMinFlushTime = std::chrono::milliseconds(100);

// SIGTERM and SIGINT go to a thread of their own and are blocked everywhere else (the programs
// we start get their signals unblocked), so that a loop busy with long work still stops within its
// flush time: the thread marks the shutdown at once and queues it for the loop. Made before any
// other thread, which inherits the blocked signals.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals_, &before_);
  }
  ~StopSignals() {
    stop();
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void start(Orchestrator& orchestrator) {
    thread_ = std::thread([this, &orchestrator] {
      for (;;) {
        int signal = 0;
        if (::sigwait(&signals_, &signal) != 0) continue;
        if (ending_.load()) return;
        orchestrator.request_shutdown();
      }
    });
  }
  // Before what start() was given goes away.
  void stop() {
    if (!thread_.joinable()) return;
    ending_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t signals_{};
  sigset_t before_{};
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

// Once a shutdown (by signal, idle exit or takeover) has closed every session: no more
// connections, the socket file removed, the open ones given until kShutdownTime after it began
// to write their last replies, then the event loop stops.
asio::awaitable<void> stop_after_shutdown(asio::io_context& context, Orchestrator& orchestrator,
                                          Listener& listener) {
  co_await orchestrator.closed();
  listener.close();
  const auto deadline =
      std::max(orchestrator.shutdown_started_at() + kShutdownTime, Clock::now() + kMinFlushTime);
  while (listener.open_connections() > 0 && Clock::now() < deadline) {
    co_await wait_any({&listener.connections_changed()}, deadline);
  }
  context.stop();
}

int serve(const Options& options) {
  auto socket_path = kelto::posix::socket_path();
  if (!socket_path) {
    std::fprintf(stderr, "kelto: %s\n", socket_path.error().c_str());
    return 1;
  }
  StopSignals stop_signals;
  asio::io_context context(1);
  Orchestrator orchestrator(context, options);
  auto opened = Listener::open(orchestrator, *socket_path);
  if (!opened) {
    std::fprintf(stderr, "kelto: %s\n", opened.error().c_str());
    return 1;
  }
  // Another orchestrator already serves the socket: it will serve our client too.
  if (!opened->listener) return 0;
  Listener& listener = *opened->listener;

  stop_signals.start(orchestrator);
  if (options.idle_exit_seconds > 0) {
    asio::co_spawn(
        context,
        exit_when_idle(orchestrator, listener, std::chrono::seconds(options.idle_exit_seconds)),
        asio::detached);
  }
  asio::co_spawn(context, stop_after_shutdown(context, orchestrator, listener), asio::detached);
  context.run();
  stop_signals.stop();
  // A match still running on a work thread cannot be cut short, and nobody waits for its result
  // any more: the process ends without waiting for it.
  if (orchestrator.pattern_work().busy()) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // `kelto COMMAND ...` is a client of the running orchestrator; plain `kelto` serves.
  if (auto status = kelto::orchestrator::cli::run_subcommand(args)) return *status;
  ParsedCommandLine parsed = parse_command_line(args);
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::fputs(usage_text().c_str(), stdout);
    std::fputs(("\n" + kelto::orchestrator::cli::subcommands_usage()).c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(parsed)) {
    std::printf("kelto %s\n", kVersion);
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "kelto: %s\nTry 'kelto --help'.\n", error->message.c_str());
    return 2;
  }
  // Writes to a vanished client fail with an error instead of killing us, and the orchestrator
  // outlives the terminal it was started from; programs we start get default dispositions.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const Options& options = std::get<Options>(parsed);
  // Started by a client: leave its session, so that a Ctrl+C meant for the client's program
  // does not close every terminal. Run by hand, Ctrl+C still stops us.
  if (options.headless) ::setsid();
  return serve(options);
}
