#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/posix/orchestrator_socket.h"
#include "client/test_support/foreign_listener.h"
#include "client/test_support/scratch.h"
#include "posix/peer_credentials.h"

namespace kelto::client::posix {
namespace {

using testing::IsolatedPlace;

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

// Nothing there, or a server too busy to queue us, is a failed attempt, not a refusal: a later
// attempt may succeed. The result says which of the two it was.
enum class Failed { kNo, kNobody, kBusy };

Failed failed_attempt() {
  auto attempt = client::connect_orchestrator_socket();
  if (!attempt || attempt->socket) return Failed::kNo;
  return attempt->busy ? Failed::kBusy : Failed::kNobody;
}

TEST(OpenPipeTest, ConnectsToAListenerOfTheSameUser) {
  IsolatedPlace place;
  EXPECT_EQ(failed_attempt(), Failed::kNobody);  // nothing there yet

  const int listener = bound_socket(place.runtime_dir());
  EXPECT_EQ(failed_attempt(), Failed::kNobody);  // bound, not listening
  ASSERT_EQ(::listen(listener, 4), 0);
  auto attempt = client::connect_orchestrator_socket();
  ASSERT_TRUE(attempt && attempt->socket) << (attempt ? "nobody" : attempt.error());
  const int socket = attempt->socket->get();
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Close-on-exec, so that no started program inherits the connection; blocking, for the
  // callers that read on it.
  EXPECT_NE(::fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::write(accepted, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(socket, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(accepted);
  ::close(listener);
}

TEST(OpenPipeTest, RefusesAListenerOfAnotherUserAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  IsolatedPlace place;
  testing::ForeignListener foreign(place.runtime_dir());
  ASSERT_TRUE(foreign.listening()) << "the listener did not start";
  // Refused with the reason, so that connect does not retry in vain.
  auto attempt = client::connect_orchestrator_socket();
  ASSERT_FALSE(attempt);
  EXPECT_NE(attempt.error().find("runs as another user"), std::string::npos) << attempt.error();
  EXPECT_TRUE(foreign.stop());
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
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool queued =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    waiting.push_back(fd);
    if (!queued) break;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failed_attempt(), Failed::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace kelto::client::posix
