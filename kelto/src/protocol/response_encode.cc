#include "protocol/response_encode.h"

#include <variant>

#include "protocol/json_numbers.h"
#include "protocol/record_write.h"
#include "protocol/result_fields.h"

namespace kelto::protocol {

void append_response(const Response& response, std::string& out) {
  out += '{';
  append_req_id(response.req_id, out);
  append_members(response.result, out);
  close_object(out);
}

void append_event(const Event& event, std::string& out) {
  std::visit(
      [&](const auto& variant) {
        out += "{\"type\":\"";
        out += variant.kName;
        out += "\",\"payload\":";
        append_record(variant, out);
        out += '}';
      },
      event);
}

}  // namespace kelto::protocol
