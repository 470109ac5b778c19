// Building a SkillCommand from a generic value tree: the JSON form of a request read by the
// orchestrator, or a payload that came before its tag. Values must have the member's exact kind.
// The decoding rules themselves live in command_reader.h, written against a Source interface so
// that other sources of trees (Python objects) share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/value.h"

namespace kelto::protocol {

Expected<SkillCommand> decode_command(const Value& value);

// A request line as the orchestrator reads it: "req_id", "progress_token", "type", "payload".
struct DecodedRequest {
  std::optional<uint64_t> req_id;  // present whenever it could be read, even if decoding failed
  Expected<CommandRequest> request = Error{};
};
DecodedRequest decode_request_line(std::string_view line);

// The same without copying the line: text[size] must be NUL, followed by kInPlacePadding
// readable bytes (see line.h). The text is rewritten by the parse.
DecodedRequest decode_request_line_in_place(char* text, std::size_t size);

}  // namespace kelto::protocol
