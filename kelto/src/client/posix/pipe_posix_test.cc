/*
 * Drives open_pipe and peer_has_uid against real kernel sockets, with the test itself playing the
 * orchestrator's side. The open_pipe tests bind a listener under an IsolatedPlace's runtime
 * directory, at the name open_pipe looks for, then check whether a connection comes back. Which
 * user starts listening, and how full the backlog is, decides the outcome. Raw descriptors have no
 * owner here, so the tests close them by hand.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "client/pipe.h"
#include "client/test_support/scratch.h"
#include "posix/peer_credentials.h"

namespace kelto::client::posix {
namespace {

using testing::IsolatedPlace;

constexpr uid_t kNobody = 65534;

// A bound, not yet listening, socket at the runtime directory's pipe path.
int bound_socket(const std::string& runtime_dir) {
  const std::string path = runtime_dir + "/keltohub-skill";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(PeerCredentialsTest, ComparesThePeersUser) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(kelto::posix::peer_has_uid(pair[0], ::geteuid()));
  // Both ends belong to this process, so its own user id is the right answer and the next number a
  // wrong one.
  EXPECT_FALSE(kelto::posix::peer_has_uid(pair[0], ::geteuid() + 1));
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(kelto::posix::peer_has_uid(pipe_ends[0],
                                          ::geteuid()));  // not a socket: the kernel cannot tell
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(OpenPipeTest, ConnectsToAListenerOfTheSameUser) {
  IsolatedPlace place;
  asio::io_context context;
  EXPECT_FALSE(open_pipe(context).has_value());  // nothing there yet

  const int listener = bound_socket(place.runtime_dir());
  ASSERT_EQ(::listen(listener, 4), 0);
  std::optional<PipeStream> pipe = open_pipe(context);
  ASSERT_TRUE(pipe.has_value());
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Close-on-exec, so that no started program inherits the connection.
  EXPECT_NE(::fcntl(pipe->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(accepted, "x", 1), 1);
  char byte = 0;
  asio::error_code error;
  // open_pipe leaves the stream non-blocking; switched back, read_some waits for the byte instead
  // of reporting that it would block.
  pipe->non_blocking(false, error);
  EXPECT_EQ(pipe->read_some(asio::buffer(&byte, 1), error), 1u);
  EXPECT_EQ(byte, 'x');
  ::close(accepted);
  ::close(listener);
}

TEST(OpenPipeTest, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  IsolatedPlace place;
  // The child inherits this bound descriptor, so it can listen without any access to the directory
  // itself.
  const int listener = bound_socket(place.runtime_dir());
  // The child reports on `ready` that it listens; the parent ends the child by closing its end of
  // `done`.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel records the listener's credentials when it starts listening.
    char byte = 0;
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(listener, 4) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    ::close(done[1]);
    // Keeps the listener open until the parent closes done[1] and read returns 0. The child had to
    // close its own copy of that end first, or the end of file would never come.
    while (::read(done[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  // The parent's copy of ready[1] is closed, so a child that exits early gives 0 here rather than
  // a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";

  asio::io_context context;
  // No accept is needed: connect succeeds as soon as the backlog takes it, so it is the user check
  // that refuses.
  EXPECT_FALSE(open_pipe(context).has_value());

  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(listener);
}

TEST(OpenPipeTest, FullBacklogIsAFailedAttemptNotAWait) {
  IsolatedPlace place;
  const int listener = bound_socket(place.runtime_dir());
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the backlog of a listener that never accepts.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = place.runtime_dir() + "/keltohub-skill";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> waiting;
  // Even a backlog of 0 lets a connection queue on Linux, so connect until one is refused.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool queued =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    waiting.push_back(fd);
    if (!queued) break;
  }
  asio::io_context context;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_pipe(context).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace kelto::client::posix
