/*
 * Picks the directory for the orchestrator's socket and builds the socket's path. socket_path asks
 * runtime_directory, which passes the environment and the effective user to
 * choose_runtime_directory; a failure travels back up as an error text. Nothing is cached, so each
 * call inspects the file system again.
 */
#include "client/posix/runtime_dir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelto::client::posix {
namespace {

// Owned by `uid`, a directory, nothing for group or others.
bool is_private_directory(const struct stat& info, uid_t uid) {
  // The mask covers all group and other bits: 0700 passes, while 0750 leaves 050 and fails.
  return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

}  // namespace

protocol::Expected<std::string> runtime_directory() {
  const uid_t uid = ::geteuid();
  return choose_runtime_directory(std::getenv("XDG_RUNTIME_DIR"),
                                  "/tmp/keltohub-" + std::to_string(uid), uid);
}

protocol::Expected<std::string> choose_runtime_directory(const char* xdg,
                                                         const std::string& fallback, uid_t uid) {
  if (xdg != nullptr && xdg[0] == '/') {
    struct stat info {};
    // An unsuitable XDG_RUNTIME_DIR is no error; the fallback is tried instead.
    if (::stat(xdg, &info) == 0 && is_private_directory(info, uid)) return std::string(xdg);
  }

  if (::mkdir(fallback.c_str(), 0700) == 0) {
    // mkdir applies the umask; the directory must be exactly 0700.
    if (::chmod(fallback.c_str(), 0700) != 0) {
      return protocol::Error{"cannot set the mode of " + fallback + ": " + std::strerror(errno)};
    }
  } else if (errno != EEXIST) {
    return protocol::Error{"cannot create " + fallback + ": " + std::strerror(errno)};
  }
  // lstat: a link planted in /tmp by someone else must not lead us elsewhere.
  struct stat info {};
  if (::lstat(fallback.c_str(), &info) != 0) {
    return protocol::Error{"cannot inspect " + fallback + ": " + std::strerror(errno)};
  }
  // Applies to a directory just created as well as to one that was already there, which mkdir
  // reported as EEXIST.
  if (!is_private_directory(info, uid)) {
    return protocol::Error{fallback +
                           " is not a directory owned by this user without access for others"};
  }
  return fallback;
}

protocol::Expected<std::string> socket_path() {
  protocol::Expected<std::string> directory = runtime_directory();
  if (!directory) return directory;
  std::string path = std::move(directory.value()) + "/" + kSocketName;
  // `>=` keeps a byte for the terminating NUL, which open_pipe copies too: with a 108-byte
  // sun_path, 107 characters still fit.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return protocol::Error{"socket path too long: " + path};
  }
  return path;
}

}  // namespace kelto::client::posix
