#include "client/orchestrator_client.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "client/channel.h"
#include "client/pipe.h"

namespace kelto::client {
namespace {

constexpr int kConnectAttempts = 10;
constexpr std::chrono::milliseconds kConnectPause{1000};
constexpr const char* kConnectFailed = "Failed to connect to kelto.exe orchestrator";
constexpr const char* kClientVersion = "kelto-client";

// Tries the pipe up to kConnectAttempts times, pausing after each failure; the orchestrator is
// looked for and started once, right after the first failure. A refused pipe ends the attempts
// at once, with the reason.
protocol::Expected<std::shared_ptr<Transport>> open_with_retries(Runtime& runtime,
                                                                 const InstalledPlaces& installed) {
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    PipeAttempt opened = open_transport(runtime);
    if (opened.transport) return std::move(opened.transport);
    if (opened.refusal) return protocol::Error{std::move(*opened.refusal)};
    if (attempt == 1) discover_and_start(installed);
    std::this_thread::sleep_for(kConnectPause);
  }
  return protocol::Error{kConnectFailed};
}

}  // namespace

protocol::Expected<OrchestratorClient> OrchestratorClient::connect(
    Runtime& runtime, const InstalledPlaces& installed) {
  try {
    protocol::Expected<std::shared_ptr<Transport>> transport =
        open_with_retries(runtime, installed);
    if (!transport) return std::move(transport).take_error();
    OrchestratorClient client(std::make_unique<Channel>(std::move(*transport)));
    Outcome greeting = client.send(protocol::Hello{kClientVersion});
    if (!greeting) return std::move(greeting).take_error();
    return client;
  } catch (const std::exception& error) {
    return protocol::Error{error.what()};
  }
}

protocol::Expected<protocol::CommandResult> OrchestratorClient::send(
    protocol::SkillCommand command, std::optional<std::string> progress_token) {
  // A moved-from client has no channel.
  if (!channel_) return protocol::Error{kChannelClosed};
  return channel_->send(std::move(command), std::move(progress_token));
}

OrchestratorClient::OrchestratorClient(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

// Dropping the channel ends the connection.
OrchestratorClient::OrchestratorClient(OrchestratorClient&&) noexcept = default;
OrchestratorClient& OrchestratorClient::operator=(OrchestratorClient&&) noexcept = default;
OrchestratorClient::~OrchestratorClient() = default;

}  // namespace kelto::client
