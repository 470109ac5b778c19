// Where the orchestrator's socket lives on POSIX: the user's runtime directory. Shared by the
// client and the orchestrator.
#pragma once

#include <string>

#include "protocol/expected.h"

namespace kelto::client::posix {

inline constexpr const char* kSocketName = "keltohub-skill";

// $XDG_RUNTIME_DIR when it is an absolute path to a directory owned by this user with no group
// or other access; otherwise /tmp/keltohub-<uid>, created with mode 0700 when missing. A
// directory that exists but is owned by someone else or open to others is refused.
protocol::Expected<std::string> runtime_directory();

// runtime_directory() + "/keltohub-skill".
protocol::Expected<std::string> socket_path();

}  // namespace kelto::client::posix
