#include "orchestrator/cli/link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "orchestrator/cli/start_orchestrator.h"
#include "posix/peer_credentials.h"
#include "posix/runtime_dir.h"
#include "protocol/encode.h"
#include "protocol/json_line.h"
#include "protocol/result_decode.h"

namespace kelto::orchestrator::cli {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// A connected socket, or -1.
int try_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by socket_path
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

protocol::Expected<OrchestratorLink> OrchestratorLink::connect(IfNone if_none) {
  auto path = posix::socket_path();
  if (!path) return std::move(path).take_error();
  int fd = try_connect(*path);
  if (fd < 0 && if_none == IfNone::kStart) {
    if (!start_orchestrator()) return protocol::Error{"cannot start the orchestrator"};
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRetryPause);
      fd = try_connect(*path);
    }
    if (fd < 0) return protocol::Error{"the orchestrator did not start listening on " + *path};
  }
  if (fd < 0) return protocol::Error{kNoOrchestrator};
  if (!posix::peer_has_uid(fd, ::geteuid())) {
    ::close(fd);
    return protocol::Error{"the server on " + *path + " runs as another user; not using it"};
  }
  return OrchestratorLink(fd);
}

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
    if (n <= 0) return protocol::Error{"the connection to the orchestrator was lost"};
    received_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kelto::orchestrator::cli
