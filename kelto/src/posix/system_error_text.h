// Error texts that end in the system's own reason.
#pragma once

#include <string>
#include <string_view>

namespace kelto::posix {

// `what` + ": " + the system's text for the errno value `error`, e.g.
// "cannot open /run/x: Permission denied".
std::string system_error_text(std::string_view what, int error);

}  // namespace kelto::posix
