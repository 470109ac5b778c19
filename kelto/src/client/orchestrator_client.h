// OrchestratorClient: one connection to the orchestrator. Commands go out as JSON lines tagged
// with a fresh request id; the reply carrying the same id completes the caller's wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/installed_places.h"
#include "client/runtime.h"
#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/result.h"

namespace kelto::client {

class Channel;

class OrchestratorClient {
 public:
  // Opens the pipe (10 attempts, 1 s apart, discovery after the first failure, told about
  // `installed`; a pipe that no attempt can open, such as one whose server runs as another user,
  // fails at once with the reason), starts the connection's transport, on `runtime` where the
  // platform needs one, and greets the orchestrator with Hello as request 1. Blocks the calling
  // thread, which must not be one of the runtime's workers.
  static protocol::Expected<OrchestratorClient> connect(Runtime& runtime,
                                                        const InstalledPlaces& installed = {});

  // Sends one command and blocks the calling thread until its reply. A reply with status "error"
  // becomes a failure with the reply's error text (empty when it has none); "channel closed" when
  // the connection is gone. Safe to call from any number of threads at once.
  protocol::Expected<protocol::CommandResult> send(
      protocol::SkillCommand command, std::optional<std::string> progress_token = std::nullopt);

  OrchestratorClient(OrchestratorClient&&) noexcept;
  OrchestratorClient& operator=(OrchestratorClient&&) noexcept;
  ~OrchestratorClient();

 private:
  explicit OrchestratorClient(std::unique_ptr<Channel> channel);
  std::unique_ptr<Channel> channel_;
};

}  // namespace kelto::client
