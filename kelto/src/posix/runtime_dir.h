// Where the orchestrator's socket lives on POSIX: the user's runtime directory. Shared by the
// client and the orchestrator, so both always arrive at the same place without being told.
#pragma once

#include <sys/types.h>

#include <string>

#include "protocol/expected.h"

namespace kelto::posix {

inline constexpr const char* kSocketName = "keltohub-skill";

// $XDG_RUNTIME_DIR when it is an absolute path to a directory owned by this user with no group
// or other access; otherwise /tmp/keltohub-<uid>, created with mode 0700 when missing. When
// that one exists but is not such a directory (another local user may create it first), the
// user's own ~/.keltohub-<host> is used instead, by the same rule. Refused, with the reason and
// the remedy, when neither can be used.
protocol::Expected<std::string> runtime_directory();

// The rule for one place: `path` itself, created with mode 0700 when missing, when it is a
// directory owned by `uid` closed to everybody else (a symbolic link is refused). The error
// names the path, what is wrong with it (owner, mode, kind) and what to do.
protocol::Expected<std::string> private_directory(const std::string& path, uid_t uid);

// The whole rule for a given XDG_RUNTIME_DIR value (null when unset), the shared fallback, the
// fallback in the user's home (empty when there is no home) and the user.
protocol::Expected<std::string> choose_runtime_directory(const char* xdg_runtime_dir,
                                                         const std::string& shared_fallback,
                                                         const std::string& home_fallback,
                                                         uid_t uid);

// runtime_directory() + "/keltohub-skill"; refused when too long for a Unix socket address.
protocol::Expected<std::string> socket_path();

}  // namespace kelto::posix
