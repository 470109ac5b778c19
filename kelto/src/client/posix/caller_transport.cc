#include "client/posix/caller_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/stop_on_exit.h"

namespace kelto::client {
namespace {

// While another caller reads, a writer waiting for room looks this often whether the reading
// has stopped and falls to it.
constexpr int kLeadCheckMilliseconds = 10;

// Waits for ever; the StopOnExit it holds stops the transport when the runtime destroys its frame.
asio::awaitable<void> stop_with_runtime(StopOnExit) {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  asio::error_code ignored;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Blocks until the pipe has bytes and reads what it has, up to the size of `room`. 0 means the
// reading is over: end of stream, a read error, or a shutdown.
std::size_t read_blocking(int handle, asio::mutable_buffer room) {
  for (;;) {
    const ssize_t received = ::recv(handle, room.data(), room.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Still non-blocking after all: wait the other way.
      pollfd readable{handle, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      return 0;
    }
  }
}

}  // namespace

std::shared_ptr<CallerTransport> CallerTransport::start(PipeStream& stream) {
  asio::error_code error;
  auto executor = stream.get_executor();
  const int handle = stream.release(error);
  if (error) return nullptr;
  // Blocking from here on: a leading caller then waits for its reply inside one read, and every
  // write passes MSG_DONTWAIT itself.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  auto transport = std::make_shared<CallerTransport>(handle);
  asio::co_spawn(executor, stop_with_runtime(StopOnExit(transport)), asio::detached);
  return transport;
}

CallerTransport::CallerTransport(int handle) : handle_(handle) {
  backlog_.reserve(kBacklog);
  sending_.reserve(kBacklog);
}

CallerTransport::~CallerTransport() {
  ::close(handle_);
}

bool CallerTransport::write(std::string&& line) {
  std::unique_lock lock(lines_mutex_);
  if (writing_) {
    room_.wait(lock, [this] { return backlog_.size() < kBacklog; });
    backlog_.push_back(std::move(line));
    return true;
  }
  writing_ = true;
  lock.unlock();
  send_all(std::span(&line, 1));
  lock.lock();
  while (!backlog_.empty()) {
    sending_.swap(backlog_);
    room_.notify_all();
    lock.unlock();
    send_all(sending_);
    sending_.clear();
    lock.lock();
  }
  writing_ = false;
  return true;
}

// One gathered write after the other until every line is out. A failed write drops the rest: a
// broken pipe shows up as the end of the replies.
void CallerTransport::send_all(std::span<const std::string> lines) {
  std::array<iovec, kBacklog> pieces;
  std::size_t first = 0;   // the first line not yet written whole
  std::size_t offset = 0;  // how much of it is written
  while (first < lines.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < lines.size(); ++i, ++count) {
      const std::size_t skip = i == first ? offset : 0;
      pieces[count] = iovec{const_cast<char*>(lines[i].data()) + skip, lines[i].size() - skip};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(handle_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      await_room();
      continue;
    }
    if (sent <= 0) return;
    // Moves past what went out.
    std::size_t left = static_cast<std::size_t>(sent);
    while (first < lines.size() && left >= lines[first].size() - offset) {
      left -= lines[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
}

// The pipe is full. Waits for room, reading meanwhile whenever nobody else does: the orchestrator
// may stop reading requests until its own writes are read.
void CallerTransport::await_room() {
  const bool leading = pending_.try_lead();
  pollfd entry{handle_, static_cast<short>(leading ? POLLOUT | POLLIN : POLLOUT), 0};
  const int ready = ::poll(&entry, 1, leading ? -1 : kLeadCheckMilliseconds);
  if (!leading) return;
  if (ready > 0 && (entry.revents & POLLIN) != 0) read_once();
  pending_.pass_lead();
}

void CallerTransport::await_reply(uint64_t id, ReplySlot& slot) {
  if (pending_.start_waiting(id) == PendingReplies::Turn::kLead ||
      slot.wait() == ReplySlot::Wake::kLead) {
    // When the reading ends the transport stops, which fails every waiting caller, this one too.
    while (!slot.has_reply()) read_once();
    pending_.pass_lead();
  }
}

// Reads what the pipe has, for every caller, and stops the transport once the reading is over
// (end of stream, a read error, a line that is not UTF-8, or a stop()).
void CallerTransport::read_once() {
  const std::size_t bytes = read_blocking(handle_, reader_.prepare());
  if (bytes > 0 && reader_.commit(bytes)) return;
  if (bytes == 0) reader_.end_of_stream();
  stop();
}

void CallerTransport::stop() {
  pending_.close();
  ::shutdown(handle_, SHUT_RDWR);
}

}  // namespace kelto::client
