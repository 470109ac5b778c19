#include <string_view>
#include <utility>

#include "protocol/record_reader.h"
#include "protocol/result_decode.h"
#include "protocol/result_fields.h"
#include "protocol/value_source.h"

namespace kelto::protocol {

Expected<Response> take_response(Value& value) {
  ReplySource source;
  Response response;
  RecordReader<CommandResult, ReplySource> result(source, response.result);
  bool has_req_id = false;
  auto error = source.for_each_member(
      &value, "struct Response", [&](std::string_view key, Value* member) -> std::optional<Error> {
        if (key == "req_id") return read_once(source, member, key, has_req_id, response.req_id);
        return result.offer(key, member);
      });
  if (!error) error = result.finish();
  if (error) return *std::move(error);
  return response;
}

Expected<Response> decode_response(Value value) {
  return take_response(value);
}

Expected<CommandResult> decode_result(Value value) {
  ReplySource source;
  CommandResult result;
  if (auto error = read_member(source, &value, result)) return *std::move(error);
  return result;
}

}  // namespace kelto::protocol
