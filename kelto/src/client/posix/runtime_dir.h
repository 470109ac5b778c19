// Where the orchestrator's socket lives on POSIX: the user's runtime directory. Shared by the
// client and the orchestrator.
#pragma once

#include <sys/types.h>

#include <string>

#include "protocol/expected.h"

namespace kelto::client::posix {

inline constexpr const char* kSocketName = "keltohub-skill";

// $XDG_RUNTIME_DIR when it is an absolute path to a directory owned by this user with no group
// or other access; otherwise /tmp/keltohub-<uid>, created with mode 0700 when missing. A
// directory that exists but is owned by someone else or open to others is refused.
protocol::Expected<std::string> runtime_directory();

// The same rule for a given XDG_RUNTIME_DIR value (null when unset), fallback path and user.
protocol::Expected<std::string> choose_runtime_directory(const char* xdg_runtime_dir,
                                                         const std::string& fallback, uid_t uid);

// runtime_directory() + "/keltohub-skill"; refused when too long for a Unix socket address.
protocol::Expected<std::string> socket_path();

}  // namespace kelto::client::posix
