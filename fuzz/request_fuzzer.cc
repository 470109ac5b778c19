// The orchestrator's side: one request line, decoded as the connection decodes it (every
// command, batches nested in batches). Properties: a request that decodes encodes back to a line
// that decodes to the same request; a request that fails with a readable req_id gets an error
// reply that the client reads back as that caller's reply, error text intact.
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "protocol/command_decode.h"
#include "protocol/encode.h"
#include "protocol/line.h"
#include "protocol/response_encode.h"

namespace kelto::fuzz {
namespace {

void check_request_round_trip(const protocol::CommandRequest& request) {
  const std::string text = protocol::encode_request(request);
  const protocol::DecodedRequest again = protocol::decode_request_line(text);
  check(again.request.ok(), "an encoded request decodes");
  const protocol::CommandRequest& decoded = again.request.value();
  check(decoded.req_id == request.req_id, "a request keeps its req_id");
  check(decoded.progress_token == request.progress_token, "a request keeps its progress token");
  check(decoded.command == request.command, "a command survives a round trip");
}

void check_error_reply(uint64_t req_id, const std::string& message) {
  protocol::CommandResult result;
  result.status = protocol::CommandStatus::Error;
  result.error = message;
  std::string text;
  protocol::append_response(protocol::Response{req_id, result}, text);
  const protocol::ClassifiedLine reply = protocol::classify_line(text);
  check(reply.is_response(), "an error reply reads as a reply");
  const auto& response = std::get<protocol::Response>(reply.value);
  check(response.req_id == req_id, "an error reply reaches its caller");
  check(response.result == result, "an error reply keeps its text");
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const kelto::protocol::DecodedRequest decoded = kelto::protocol::decode_request_line(line);
  if (decoded.request.ok()) {
    kelto::fuzz::check(decoded.req_id == decoded.request.value().req_id,
                       "the req_id read is the request's");
    kelto::fuzz::check_request_round_trip(decoded.request.value());
  } else {
    kelto::fuzz::check(!decoded.request.error().empty(), "a failed request says why");
    if (decoded.req_id) kelto::fuzz::check_error_reply(*decoded.req_id, decoded.request.error());
  }
  return 0;
}
