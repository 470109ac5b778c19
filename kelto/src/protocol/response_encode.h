// Compact JSON text of replies and events, as the orchestrator writes them.
#pragma once

#include <string>

#include "protocol/result.h"

namespace kelto::protocol {

// Appends the reply: "req_id" when present, then the members of the result in declaration order,
// absent members left out. No line end.
void append_response(const Response& response, std::string& out);
void append_event(const Event& event, std::string& out);

}  // namespace kelto::protocol
