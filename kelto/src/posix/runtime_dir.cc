#include "posix/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "posix/system_error_text.h"

namespace kelto::posix {
namespace {

// Owned by `uid`, a directory, nothing for group or others.
bool is_private_directory(const struct stat& info, uid_t uid) {
  return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

std::string user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string octal_mode(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// What is wrong with `path` as described by `info`, and what to do about it.
std::string refusal(const std::string& path, const struct stat& info, uid_t uid) {
  if (S_ISLNK(info.st_mode)) {
    return path + " is a symbolic link owned by " + user_name(info.st_uid) +
           ", not a directory; remove it";
  }
  if (!S_ISDIR(info.st_mode)) return path + " is not a directory; remove it";
  if (info.st_uid != uid) {
    return path + " is owned by " + user_name(info.st_uid) + ", not by you (uid " +
           std::to_string(uid) + "); its owner or root must remove it";
  }
  return path + " is open to other users (mode " + octal_mode(info.st_mode) +
         "); make sure nothing in it is someone else's, then `chmod 700 " + path + "`";
}

// The user's home from the user database, which the client and an orchestrator it starts agree
// on whatever their environments say; empty when there is none.
std::string home_of(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// Named after the machine: a home shared between machines must not have one machine's
// orchestrator take another's socket for a stale one.
std::string home_fallback(uid_t uid) {
  std::string home = home_of(uid);
  if (home.empty()) return home;
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return {};
  if (home.back() != '/') home += '/';
  return home + ".keltohub-" + host.data();
}

}  // namespace

protocol::Expected<std::string> runtime_directory() {
  const uid_t uid = ::geteuid();
  return choose_runtime_directory(std::getenv("XDG_RUNTIME_DIR"),
                                  "/tmp/keltohub-" + std::to_string(uid), home_fallback(uid), uid);
}

protocol::Expected<std::string> private_directory(const std::string& path, uid_t uid) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir applies the umask; the directory must be exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) {
      return protocol::Error{system_error_text("cannot set the mode of " + path, errno)};
    }
  } else if (errno != EEXIST) {
    return protocol::Error{system_error_text("cannot create " + path, errno)};
  }
  // lstat: a link planted in /tmp by someone else must not lead us elsewhere.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return protocol::Error{system_error_text("cannot inspect " + path, errno)};
  }
  if (!is_private_directory(info, uid)) return protocol::Error{refusal(path, info, uid)};
  return path;
}

protocol::Expected<std::string> choose_runtime_directory(const char* xdg,
                                                         const std::string& shared_fallback,
                                                         const std::string& home_fallback,
                                                         uid_t uid) {
  if (xdg != nullptr && xdg[0] == '/') {
    struct stat info {};
    if (::stat(xdg, &info) == 0 && is_private_directory(info, uid)) return std::string(xdg);
  }
  constexpr const char* kRemedy = "; or set XDG_RUNTIME_DIR to a directory of yours with mode 0700";
  protocol::Expected<std::string> shared = private_directory(shared_fallback, uid);
  if (shared) return shared;
  if (home_fallback.empty()) return protocol::Error{shared.error() + kRemedy};
  protocol::Expected<std::string> home = private_directory(home_fallback, uid);
  if (home) return home;
  return protocol::Error{shared.error() + "; and the fallback " + home.error() + kRemedy};
}

protocol::Expected<std::string> socket_path() {
  protocol::Expected<std::string> directory = runtime_directory();
  if (!directory) return directory;
  std::string path = std::move(directory.value()) + "/" + kSocketName;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return protocol::Error{"socket path too long: " + path};
  }
  return path;
}

}  // namespace kelto::posix
