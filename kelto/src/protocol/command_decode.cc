#include "protocol/command_decode.h"

#include "protocol/command_reader.h"
#include "protocol/json_line.h"
#include "protocol/line.h"
#include "protocol/utf8.h"
#include "protocol/value_source.h"

namespace kelto::protocol {
namespace {

// The tree is let go afterwards: its strings move into the request.
Expected<CommandRequest> decode_request(Value& line_value) {
  RequestSource source;
  CommandRequest request;
  TaggedReader<SkillCommand::Variant, RequestSource> command(source, request.command.value);
  bool has_req_id = false;
  bool has_token = false;
  auto error = source.for_each_member(
      &line_value, "struct CommandRequest",
      [&](std::string_view key, Value* value) -> std::optional<Error> {
        if (key == "req_id") return read_once(source, value, key, has_req_id, request.req_id);
        if (key == "progress_token") {
          return read_once(source, value, key, has_token, request.progress_token);
        }
        return command.offer(key, value);
      });
  if (!error) error = command.finish();
  if (error) return *std::move(error);
  return request;
}

}  // namespace

Expected<SkillCommand> decode_command(const Value& value) {
  ValueSource source;
  return decode_command_from(source, &value);
}

namespace {

// The id a failed request is answered with: that of its first `req_id` holding one. A line with
// two gets its error ("duplicate field `req_id`") under the first, so that it is not lost; the
// other, when it is a number too, has no request of its own.
std::optional<uint64_t> answerable_req_id(const Value& value) {
  const auto* members = std::get_if<Object>(&value.data);
  if (!members) return std::nullopt;
  for (const auto& [key, member] : *members) {
    if (key != "req_id") continue;
    if (const auto* id = std::get_if<uint64_t>(&member.data)) return *id;
  }
  return std::nullopt;
}

DecodedRequest decode_parsed(Expected<Value> parsed, const Value& partial) {
  DecodedRequest decoded;
  // What was read before a fault still names the request, so that its sender gets an answer.
  if (!parsed) {
    decoded.req_id = answerable_req_id(partial);
    decoded.request = std::move(parsed).take_error();
    return decoded;
  }
  decoded.req_id = answerable_req_id(parsed.value());
  decoded.request = decode_request(parsed.value());
  return decoded;
}

}  // namespace

DecodedRequest decode_request_line(std::string_view line) {
  Value partial;
  Expected<Value> parsed = parse_line_as(line, &partial, ValueRole::kRequest);
  return decode_parsed(std::move(parsed), partial);
}

DecodedRequest decode_request_line_in_place(char* text, std::size_t size) {
  const std::string_view line(text, size);
  // Checked before the in-place parse rewrites the text: the copying route still gets the original
  // bytes.
  if (valid_utf8_prefix(line) != size) return decode_request_line(line);
  Value partial;
  Expected<Value> parsed = parse_line_in_place(text, size, &partial, ValueRole::kRequest);
  return decode_parsed(std::move(parsed), partial);
}

}  // namespace kelto::protocol
