// The command line's connection to the orchestrator of this user's runtime directory: one
// request at a time, each waiting for its reply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/result.h"

namespace kelto::orchestrator::cli {

class OrchestratorLink {
 public:
  enum class IfNone { kStart, kFail };

  // Connects to the socket in the runtime directory. With kStart, an orchestrator is started as
  // clients start one (see start_orchestrator) when none answers, and given 10 s to answer. A
  // server too busy to queue the connection is given 10 s as well, and never has another started
  // beside it. A server of another user is refused.
  static protocol::Expected<OrchestratorLink> connect(IfNone if_none);

  // Sends `command` and waits for its reply; a reply with status error becomes its error text.
  protocol::Expected<protocol::CommandResult> call(protocol::SkillCommand command);

  // The orchestrator's process id (the peer of the socket), 0 when the kernel cannot tell.
  pid_t server_pid() const;

  OrchestratorLink(OrchestratorLink&& other) noexcept;
  OrchestratorLink& operator=(OrchestratorLink&&) = delete;
  ~OrchestratorLink();

 private:
  explicit OrchestratorLink(int fd) : fd_(fd) {}
  protocol::Expected<std::string> read_line();

  int fd_;
  uint64_t next_req_id_ = 1;
  std::string received_;  // bytes after the last line read
};

// "no orchestrator is running" when nothing answers and none was to be started.
inline constexpr const char* kNoOrchestrator = "no orchestrator is running";

}  // namespace kelto::orchestrator::cli
