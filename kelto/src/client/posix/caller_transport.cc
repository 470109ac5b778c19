#include "client/posix/caller_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <utility>

namespace kelto::client {
namespace {

// While another caller reads, a writer waiting for room looks this often whether the reading
// has stopped and falls to it.
constexpr int kLeadCheckMilliseconds = 10;

// Blocks until the pipe has bytes and reads what it has, up to the size of `room`. 0 means the
// reading is over: end of stream, a read error, or a shutdown.
std::size_t read_blocking(int handle, asio::mutable_buffer room) {
  for (;;) {
    const ssize_t received = ::recv(handle, room.data(), room.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return 0;
  }
}

// One line, as a lone caller's request is, goes out with a plain send: the kernel then has no
// vector of pieces to copy in and check.
ssize_t send_pieces(int handle, std::span<iovec> pieces) {
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  if (pieces.size() == 1) return ::send(handle, pieces[0].iov_base, pieces[0].iov_len, kFlags);
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  return ::sendmsg(handle, &message, kFlags);
}

}  // namespace

CallerTransport::CallerTransport(kelto::posix::FileDescriptor socket) : socket_(std::move(socket)) {
  backlog_.reserve(kBacklog);
  sending_.reserve(kBacklog);
}

bool CallerTransport::write(std::string&& line) {
  std::unique_lock lock(lines_mutex_);
  // A caller woken for room may find the writer gone, its last batch written: it then writes.
  room_.wait(lock, [this] { return !writing_ || backlog_.size() < kBacklog; });
  if (writing_) {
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
    const ssize_t sent = send_pieces(socket_.get(), std::span(pieces.data(), count));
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
  const bool leading = turns_.try_lead();
  pollfd entry{socket_.get(), static_cast<short>(leading ? POLLOUT | POLLIN : POLLOUT), 0};
  const int ready = ::poll(&entry, 1, leading ? -1 : kLeadCheckMilliseconds);
  if (!leading) return;
  if (ready > 0 && (entry.revents & POLLIN) != 0) read_once();
  turns_.pass_lead();
}

Outcome CallerTransport::await_reply(ReplySlot& slot) {
  if (turns_.await(slot) == LeaderFollowers::Turn::kLead) {
    // When the reading ends the transport stops, which fails every waiting caller, this one too.
    while (!slot.ready()) read_once();
    turns_.pass_lead();
  }
  return slot.wait();
}

// Reads what the pipe has, for every caller, and stops the transport once the reading is over
// (end of stream, a read error, a line that is not UTF-8, or a stop()).
void CallerTransport::read_once() {
  const std::size_t bytes = read_blocking(socket_.get(), reader_.prepare());
  if (bytes > 0 && reader_.commit(bytes)) return;
  if (bytes == 0) reader_.end_of_stream();
  stop();
}

void CallerTransport::stop() {
  pending_.close();
  ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace kelto::client
