// The pattern and extract path: a pattern (up to the first NUL) and a screen's text (the rest,
// made valid UTF-8 as a screen's text always is). Properties: search and extract agree, a
// bounded extract is a prefix of the unbounded one or an error, every extracted value is part of
// the text, and the records reach the client intact in a reply.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "orchestrator/pattern.h"
#include "protocol/line.h"
#include "protocol/response_encode.h"
#include "protocol/utf8.h"

namespace kelto::fuzz {
namespace {

// The text up to its first bad UTF-8 sequence, as far as a screen could show it.
std::string_view valid_part(std::string_view text) {
  return text.substr(0, protocol::valid_utf8_prefix(text));
}

void check_reply(const std::vector<protocol::StringMap>& records) {
  protocol::CommandResult result;
  result.extracted = records;
  std::string text;
  protocol::append_response(protocol::Response{1, result}, text);
  const protocol::ClassifiedLine reply = protocol::classify_line(text);
  check(reply.is_response(), "an extract reply reads as a reply");
  check(std::get<protocol::Response>(reply.value).result == result,
        "extracted records reach the client intact");
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::fuzz::check;
  kelto::fuzz::FuzzInput input(data, size);
  const std::string_view pattern_text = kelto::fuzz::valid_part(input.take_until('\0'));
  const std::string_view text = kelto::fuzz::valid_part(input.rest());
  auto pattern = kelto::orchestrator::Pattern::compile(pattern_text);
  if (!pattern) {
    check(!pattern.error().empty(), "a bad pattern says why");
    return 0;
  }
  const std::vector<kelto::protocol::StringMap> records = pattern->extract(text);
  check(pattern->search(text) == !records.empty(), "search and extract agree");
  for (const auto& record : records) {
    for (const auto& [name, value] : record) {
      check(text.find(value) != std::string_view::npos, "an extracted value is part of the text");
    }
  }
  const size_t bound = 3;
  auto bounded = pattern->extract(text, bound);
  check(bounded.ok() == (records.size() <= bound), "the bound refuses exactly what exceeds it");
  if (bounded) check(bounded.value() == records, "a bounded extract keeps every record");
  kelto::fuzz::check_reply(records);
  return 0;
}
