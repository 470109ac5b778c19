#include <string_view>
#include <utility>
#include <variant>

#include "protocol/line.h"
#include "protocol/line_decode.h"
#include "protocol/result_fields.h"
#include "protocol/tree_reader.h"

namespace kelto::protocol {

Expected<Response> take_response(Value& value) {
  auto* members = std::get_if<Object>(&value.data);
  if (!members) return invalid_type(value, "struct Response");
  Response response;
  RecordTaker<CommandResult> result(response.result);
  bool has_req_id = false;
  for (auto& [key, member] : *members) {
    std::optional<Error> error;
    if (key == "req_id") {
      if (has_req_id) return duplicate_field(key);
      has_req_id = true;
      error = take_value(member, response.req_id);
    } else {
      error = result.offer(key, member);
    }
    if (error) return *std::move(error);
  }
  if (auto error = result.finish()) return *std::move(error);
  return response;
}

Expected<Response> decode_response(Value value) {
  return take_response(value);
}

Expected<CommandResult> decode_result(Value value) {
  CommandResult result;
  if (auto error = take_record(value, result)) return *std::move(error);
  return result;
}

}  // namespace kelto::protocol
