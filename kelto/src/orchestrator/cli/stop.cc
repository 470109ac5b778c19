// kelto stop: ends the orchestrator cleanly, as SIGTERM does (every terminal closed, the socket
// removed, replies written), and waits until it has exited. The process is the peer of its
// socket, held through a pidfd so that a reused pid is never signalled. Starts none.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"

namespace kelto::orchestrator::cli {

namespace {

// Closing the terminals takes up to 1.5 s, writing the last replies up to 2 s more.
constexpr int kExitTimeoutMs = 15'000;

}  // namespace

int run_stop(std::span<const std::string_view> args) {
  if (!args.empty()) return report_usage("stop takes no arguments");
  std::optional<OrchestratorLink> link;
  {
    auto connected = OrchestratorLink::connect(OrchestratorLink::IfNone::kFail);
    if (!connected) {
      if (connected.error() != kNoOrchestrator) return report_failure(connected.error());
      std::printf("%s\n", kNoOrchestrator);
      return kOk;
    }
    link.emplace(std::move(*connected));
  }
  const pid_t pid = link->server_pid();
  if (pid <= 0) return report_failure("cannot tell the orchestrator's process id");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return report_failure("cannot reach the orchestrator's process " + std::to_string(pid) + ": " +
                          std::strerror(errno));
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
    const int error = errno;
    ::close(pidfd);
    return report_failure("cannot signal the orchestrator: " + std::string(std::strerror(error)));
  }
  link.reset();  // it waits for open connections before it exits
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, kExitTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  if (ready <= 0) return report_failure("the orchestrator did not exit within 15 s");
  return kOk;
}

}  // namespace kelto::orchestrator::cli
