/*
 * Plays the server's end of a Unix stream socket for tests. The socket listens from construction
 * on, so a client may connect before serve() is called; serve() then accepts one connection on its
 * own thread and hands the script a SocketPeer that owns the descriptor. The peer keeps received
 * bytes between calls, because a read can end in the middle of a line or span several, and it
 * remembers the end of the stream once seen.
 */
#include "client/test_support/fake_orchestrator.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/test_support/scratch.h"

namespace kelto::client::testing {
namespace {

// Waits until `fd` is readable; false when `deadline` passes first.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is computed anew each round, so an interrupted poll doesn't restart the full
    // wait. It is cut to whole milliseconds: with 0.9 ms left this already gives up.
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the recv that follows then reports the end.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

SocketPeer::~SocketPeer() {
  close();
}

std::optional<std::string> SocketPeer::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the descriptor or deadline is looked at, so they stay
    // readable after the end of the stream. With "a\nb\nc" pending, two calls return "a" and "b",
    // and "c" waits for its line feed.
    if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      return line;
    }
    if (ended_ || fd_ < 0 || !wait_readable(fd_, deadline)) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    // An error counts as the end, like an orderly close. An unfinished last line stays in pending_
    // and is not returned.
    if (got <= 0) {
      ended_ = true;
      return std::nullopt;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool SocketPeer::wait_for_end_of_stream(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (fd_ < 0 || !wait_readable(fd_, deadline)) return false;
    char chunk[65536];
    if (::recv(fd_, chunk, sizeof(chunk), 0) <= 0) ended_ = true;
  }
  return true;
}

void SocketPeer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default kill the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the client is gone; the test sees that on its own side
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void SocketPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets a script close the peer early: the destructor's second close() must not hit a descriptor
  // number reused meanwhile.
  fd_ = -1;
}

bool SocketPeer::flush() {
  // What the client has not read yet stays counted in this end's send queue.
  return wait_until([this] {
    int unread = 0;
    return fd_ < 0 || (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0);
  });
}

SocketFakeOrchestrator::SocketFakeOrchestrator(const std::string& runtime_dir)
    : path_(runtime_dir + "/keltohub-skill") {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes, so a length equal
  // to the size of sun_path is already too long.
  if (listener_ < 0 || path_.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("cannot create the fake orchestrator's socket");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
}

SocketFakeOrchestrator::~SocketFakeOrchestrator() {
  // The serving thread polls and accepts on listener_, so it has to end before the descriptor is
  // closed.
  join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

void SocketFakeOrchestrator::serve(std::function<void(FakePeer&)> script) {
  // Assigning to a thread that is still joinable would terminate the process, so a second serve()
  // first waits for the earlier script.
  join();
  thread_ = std::thread([this, script = std::move(script)] {
    if (!wait_readable(listener_, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      ADD_FAILURE() << "no client connected to the fake orchestrator";
      return;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "accept failed: " << std::strerror(errno);
      return;
    }
    // Lives on this thread's stack, so the connection closes when the script returns, if not
    // sooner.
    SocketPeer peer(fd);
    script(peer);
  });
}

void SocketFakeOrchestrator::join() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// The stand-in of the channel tests, with the place it listens in.
class PrivateFakeOrchestrator final : public FakeOrchestrator {
 public:
  void serve(std::function<void(FakePeer&)> script) override { server_.serve(std::move(script)); }
  void join() override { server_.join(); }

 private:
  // Declared before server_, which needs its directory and, being destroyed first, removes its
  // socket while that directory still exists.
  IsolatedPlace place_;
  SocketFakeOrchestrator server_{place_.runtime_dir()};
};

}  // namespace

std::unique_ptr<FakeOrchestrator> listening_fake_orchestrator() {
  return std::make_unique<PrivateFakeOrchestrator>();
}

}  // namespace kelto::client::testing
