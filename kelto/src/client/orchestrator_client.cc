/*
 * Gets a pipe to the orchestrator, starting that program if need be, and turns it into a client
 * that has already been greeted. connect() blocks on a OneShot while a coroutine on the runtime
 * makes the attempts, then gives the pipe to a Channel and sends Hello through the same send()
 * that later commands use. A missing pipe, a failed greeting and a thrown standard exception all
 * come back as a protocol::Error.
 */
#include "client/orchestrator_client.h"

#include <chrono>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client/channel.h"
#include "client/one_shot.h"
#include "client/pipe.h"

namespace kelto::client {
namespace {

constexpr int kConnectAttempts = 10;
constexpr std::chrono::milliseconds kConnectPause{1000};
constexpr const char* kConnectFailed = "Failed to connect to kelto.exe orchestrator";
constexpr const char* kClientVersion = "kelto-client";

// Tries the pipe up to kConnectAttempts times, pausing after each failure; the orchestrator is
// looked for and started once, right after the first failure.
asio::awaitable<std::optional<PipeStream>> open_with_retries(asio::io_context& context,
                                                             InstalledPlaces installed) {
  asio::steady_timer pause(context);
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    std::optional<PipeStream> pipe = open_pipe(context);
    if (pipe) co_return std::move(pipe);
    if (attempt == 1) discover_and_start(installed);
    // The pause follows the last failure too, so ten failed attempts take about 10 x 1000 ms = 10
    // s before the empty result.
    pause.expires_after(kConnectPause);
    asio::error_code ignored;
    // With the error redirected, a cancelled wait does not throw; the loop goes on to its next
    // attempt.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::nullopt;
}

std::optional<PipeStream> open_on(Runtime& runtime, const InstalledPlaces& installed) {
  OneShot<std::optional<PipeStream>> opened;
  asio::co_spawn(runtime.context(), open_with_retries(runtime.context(), installed),
                 [&opened](std::exception_ptr, std::optional<PipeStream> pipe) {
                   // If the coroutine throws, the pipe arrives empty, so connect() reports
                   // kConnectFailed and the exception's text is lost.
                   opened.complete(std::move(pipe));
                 });
  // The handler refers to `opened` on this stack, so returning before it has run would leave it a
  // dangling reference.
  return opened.wait();
}

}  // namespace

protocol::Expected<OrchestratorClient> OrchestratorClient::connect(
    Runtime& runtime, const InstalledPlaces& installed) {
  try {
    if (std::optional<std::string> reason = pipe_unavailable_reason()) {
      return protocol::Error{std::move(*reason)};
    }
    std::optional<PipeStream> pipe = open_on(runtime, installed);
    if (!pipe) return protocol::Error{kConnectFailed};
    OrchestratorClient client(std::make_unique<Channel>(start_transport(std::move(*pipe))));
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
