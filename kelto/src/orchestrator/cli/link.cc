#include "orchestrator/cli/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "client/posix/orchestrator_socket.h"
#include "orchestrator/cli/start_orchestrator.h"
#include "posix/peer_credentials.h"
#include "posix/runtime_dir.h"
#include "protocol/encode.h"
#include "protocol/json_line.h"
#include "protocol/result_decode.h"

namespace kelto::orchestrator::cli {

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

protocol::Expected<OrchestratorLink> OrchestratorLink::connect(IfNone if_none) {
  auto attempt = client::connect_orchestrator_socket();
  // A server whose backlog is full is running: it is waited for, never started beside.
  const auto keep_trying = [&attempt](std::chrono::steady_clock::time_point deadline,
                                      bool while_nobody) {
    while (attempt && !attempt->socket && (attempt->busy || while_nobody) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRetryPause);
      attempt = client::connect_orchestrator_socket();
    }
  };
  keep_trying(std::chrono::steady_clock::now() + kAnswerTimeout, false);
  if (attempt && !attempt->socket && !attempt->busy && if_none == IfNone::kStart) {
    if (!start_orchestrator()) return protocol::Error{"cannot start the orchestrator"};
    keep_trying(std::chrono::steady_clock::now() + kAnswerTimeout, true);
    if (attempt && !attempt->socket && !attempt->busy) {
      return protocol::Error{"the orchestrator did not start listening on " +
                             posix::socket_path().value()};
    }
  }
  if (!attempt) return std::move(attempt).take_error();
  if (attempt->busy) {
    return protocol::Error{"the orchestrator on " + posix::socket_path().value() +
                           " accepts no connection: its queue of new connections stayed full "
                           "for " +
                           std::to_string(kAnswerTimeout.count()) + " s"};
  }
  if (!attempt->socket) return protocol::Error{kNoOrchestrator};
  return OrchestratorLink(attempt->socket->release());
}

// The source is left with -1 so that its destructor closes nothing; the descriptor has one owner
// at a time. The id counter and buffered bytes move along, so the new link continues the same
// conversation.
OrchestratorLink::OrchestratorLink(OrchestratorLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_req_id_(other.next_req_id_),
      received_(std::move(other.received_)) {}

OrchestratorLink::~OrchestratorLink() {
  if (fd_ >= 0) ::close(fd_);
}

pid_t OrchestratorLink::server_pid() const {
  return posix::peer_pid(fd_);
}

protocol::Expected<protocol::CommandResult> OrchestratorLink::call(protocol::SkillCommand command) {
  const uint64_t req_id = next_req_id_++;
  std::string line = protocol::encode_request({req_id, std::nullopt, std::move(command)});
  line += '\n';
  // A stream socket may take only part of the line: if 60 of 100 bytes go out, the next pass sends
  // the 40 from offset 60. MSG_NOSIGNAL turns a closed peer into an error return instead of a
  // SIGPIPE that would end the process.
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return protocol::Error{"the connection to the orchestrator was lost"};
    sent += static_cast<size_t>(n);
  }
  // Replies to earlier requests cannot arrive: each call waits for its own.
  auto reply = read_line();
  if (!reply) return std::move(reply).take_error();
  auto value = protocol::parse_line(*reply);
  if (!value) return protocol::Error{"unreadable reply: " + value.error()};
  auto response = protocol::decode_response(std::move(*value));
  if (!response) return protocol::Error{"unreadable reply: " + response.error()};
  if (response->req_id != req_id) return protocol::Error{"reply to another request"};
  protocol::CommandResult& result = response->result;
  if (result.status == protocol::CommandStatus::Error) {
    return protocol::Error{result.error.value_or("the command failed")};
  }
  return std::move(result);
}

protocol::Expected<std::string> OrchestratorLink::read_line() {
  char buffer[64 * 1024];
  // Where the next search begins: bytes before it are known to hold no line feed. After "abc"
  // arrives without one, the search resumes at 3, so a long reply is not rescanned with every
  // chunk.
  size_t searched = 0;
  while (true) {
    const size_t end = received_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    searched = received_.size();
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return protocol::Error{"interrupted"};
    // Zero means the peer closed the connection; an unfinished line in received_ is then not
    // returned.
    if (n <= 0) return protocol::Error{"the connection to the orchestrator was lost"};
    received_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kelto::orchestrator::cli
