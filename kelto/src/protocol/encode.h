// Compact JSON text of requests: no spaces, members in record order, and strings escaped exactly
// as the orchestrator expects (lowercase \u00xx for control bytes; '/', 0x7F and non-ASCII as is).
#pragma once

#include <string>
#include <string_view>

#include "protocol/command.h"

namespace kelto::protocol {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string_view text, std::string& out);

// Appends {"type":"<Variant>","payload":{...}}.
void append_command(const SkillCommand& command, std::string& out);

// Appends the envelope: "req_id" and "progress_token" when present, then type and payload.
// No line end.
void append_request(const CommandRequest& request, std::string& out);

// The envelope's text in a fresh buffer that starts with room for 128 bytes.
std::string encode_request(const CommandRequest& request);

}  // namespace kelto::protocol
