#include "client/test_support/foreign_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kelto::client::testing {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

ForeignListener::ForeignListener(const std::string& runtime_dir) {
  const std::string path = runtime_dir + "/keltohub-skill";
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  int ready[2];
  int done[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(done) != 0) return;
  child_ = ::fork();
  if (child_ == 0) {
    char byte = 0;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(listener_, 4) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    ::close(done[1]);
    while (::read(done[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  done_ = done[1];
  char byte = 0;
  listening_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

bool ForeignListener::stop() {
  if (child_ <= 0) return false;
  ::close(done_);
  int status = 0;
  const bool ended = ::waitpid(child_, &status, 0) == child_;
  child_ = -1;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ForeignListener::~ForeignListener() {
  stop();
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace kelto::client::testing
