#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/event_decode.h"
#include "protocol/json_line.h"
#include "protocol/line.h"
#include "protocol/result_decode.h"
#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

Expected<CommandResult> result_of(std::string_view json) {
  return decode_result(parsed(json));
}

TEST(DecodeResult, ReadsEveryMember) {
  Expected<CommandResult> result = result_of(R"({
    "status":"success","duration_ms":12,"spawn_ms":18446744073709551615,"ready_ms":0,
    "id":4294967295,"content":"a\u0000\n\u00e9","error":"e",
    "sub_results":[{"status":"error","error":"inner","req_id":99}],
    "version":"1.0","running":false,"exit_code":-2147483648,
    "matches":[{"certain":true,"matched":false,"id":3}],
    "summary":"s","extracted":[{"k":"v","n":"1"},{}],"mem_usage_mb":7,"handle_count":8,
    "stall_index":0.1,"active_terminals":1,"pool_size":2,"max_terminals":3,"max_mem_mb":4})");
  ASSERT_TRUE(result.ok()) << result.error();
  CommandResult expected{
      .status = CommandStatus::Success,
      .duration_ms = 12,
      .spawn_ms = std::numeric_limits<uint64_t>::max(),
      .ready_ms = 0,
      .id = 4294967295u,
      .content = "a\0\n\xc3\xa9"s,
      .error = "e",
      .sub_results = std::vector<CommandResult>{{.status = CommandStatus::Error, .error = "inner"}},
      .version = "1.0",
      .running = false,
      .exit_code = std::numeric_limits<int32_t>::min(),
      .matches = std::vector<MatchEntry>{{.id = 3, .matched = false, .certain = true}},
      .summary = "s",
      .extracted = std::vector<StringMap>{{{"k", "v"}, {"n", "1"}}, {}},
      .mem_usage_mb = 7,
      .handle_count = 8,
      .stall_index = 0.1f,
      .active_terminals = 1,
      .pool_size = 2,
      .max_terminals = 3,
      .max_mem_mb = 4,
  };
  EXPECT_EQ(result.value(), expected);
}

TEST(DecodeResult, AppliesDefaultsNullsAndSkipsUnknownMembers) {
  struct Case {
    std::string json;
    CommandResult expected;
  };
  const std::vector<Case> cases = {
      {R"({"status":"success"})", {}},
      {R"({"status":"error","duration_ms":3})", {.status = CommandStatus::Error, .duration_ms = 3}},
      {R"({"status":"success","content":null,"id":null,"sub_results":null,"stall_index":null})",
       {}},
      {R"({"exit_code":-1,"status":"success"})", {.exit_code = -1}},
      {R"({"status":"success","exit_code":2147483647,"id":0})",
       {.id = 0u, .exit_code = 2147483647}},
      {R"({"status":"success","stall_index":3})", {.stall_index = 3.0f}},
      {R"({"status":"success","stall_index":-2})", {.stall_index = -2.0f}},
      {R"({"status":"success","stall_index":1e300})",
       {.stall_index = std::numeric_limits<float>::infinity()}},
      {R"({"type":"Weird","req_id":5,"status":"success","other":{"a":[1,{"b":null}]},)"
       R"("matches":[{"id":1,"matched":true,"certain":true,"note":{"x":[]}}]})",
       {.matches = std::vector<MatchEntry>{{.id = 1, .matched = true, .certain = true}}}},
      {R"({"status":"success","sub_results":[{"status":"success","sub_results":[)"
       R"({"status":"error","sub_results":[]}]},{"status":"success","id":2}]})",
       {.sub_results =
            std::vector<CommandResult>{
                {.sub_results =
                     std::vector<CommandResult>{{.status = CommandStatus::Error,
                                                 .sub_results = std::vector<CommandResult>{}}}},
                {.id = 2u}}}},
      {R"({"status":"success","extracted":[{"a":"1","a":"2"}]})",
       {.extracted = std::vector<StringMap>{{{"a", "2"}}}}},
  };
  for (const auto& c : cases) {
    Expected<CommandResult> result = result_of(c.json);
    ASSERT_TRUE(result.ok()) << c.json << ": " << result.error();
    EXPECT_EQ(result.value(), c.expected) << c.json;
  }
}

TEST(DecodeResult, RejectsMembersOfTheWrongKindOrRange) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `status`"},
      {R"({"duration_ms":1})", "missing field `status`"},
      {R"({"status":"ok"})", "unknown variant `ok`, expected `success` or `error`"},
      {R"({"status":"Success"})", "unknown variant `Success`, expected `success` or `error`"},
      {R"({"status":1})", "invalid type: integer `1`, expected enum CommandStatus"},
      {R"({"status":null})", "invalid type: null, expected enum CommandStatus"},
      {R"({"status":"success","status":"success"})", "duplicate field `status`"},
      {R"({"status":"success","content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"status":"success","content":null,"content":null})", "duplicate field `content`"},
      {R"({"status":"success","duration_ms":null})", "invalid type: null, expected u64"},
      {R"({"status":"success","duration_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"status":"success","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"status":"success","spawn_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"status":"success","id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"status":"success","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"status":"success","id":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"status":"success","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"status":"success","exit_code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"status":"success","running":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"status":"success","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"status":"success","stall_index":"0.1"})",
       R"(invalid type: string "0.1", expected f32)"},
      {R"({"status":"success","matches":[{"id":1,"matched":true}]})", "missing field `certain`"},
      {R"({"status":"success","matches":[{"id":1,"matched":true,"certain":true,"id":1}]})",
       "duplicate field `id`"},
      {R"({"status":"success","matches":{}})", "invalid type: map, expected a sequence"},
      {R"({"status":"success","matches":[[1,true,true]]})",
       "invalid type: sequence, expected struct MatchEntry"},
      {R"({"status":"success","extracted":[{"a":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"status":"success","extracted":["a"]})", R"(invalid type: string "a", expected a map)"},
      {R"({"status":"success","sub_results":[{"status":"success"},{}]})", "missing field `status`"},
      {R"({"status":"success","sub_results":[{"status":"success","sub_results":[1]}]})",
       "invalid type: integer `1`, expected struct CommandResult"},
      {R"([{"status":"success"}])", "invalid type: sequence, expected struct CommandResult"},
  };
  for (const auto& c : cases) {
    Expected<CommandResult> result = result_of(c.json);
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error(), c.message) << c.json;
  }
}

TEST(DecodeResponse, ReadsTheIdentifierBesideTheResult) {
  Expected<Response> response =
      decode_response(parsed(R"({"status":"error","error":"boom","req_id":8})"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->req_id, 8u);
  EXPECT_EQ(response->result,
            (CommandResult{.status = CommandStatus::Error, .duration_ms = 0, .error = "boom"}));

  Expected<Response> duplicate =
      decode_response(parsed(R"({"req_id":1,"status":"success","req_id":1})"));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "duplicate field `req_id`");

  Expected<Response> not_a_map = decode_response(parsed(R"("success")"));
  ASSERT_FALSE(not_a_map.ok());
  EXPECT_EQ(not_a_map.error(), R"(invalid type: string "success", expected struct Response)");
}

TEST(DecodeResponse, MovesALongContentOutOfTheTree) {
  const std::string content(16 << 20, 'c');
  Expected<Value> tree =
      parse_line(R"({"req_id":1,"status":"success","content":")" + content + R"("})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  const char* held = std::get<std::string>(std::get<Object>(tree->data)[2].second.data).data();
  Expected<Response> response = decode_response(std::move(tree).value());
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_TRUE(response->result.content.has_value());
  EXPECT_EQ(response->result.content->data(), held);  // the same buffer: moved, not copied
  EXPECT_EQ(*response->result.content, content);
}

TEST(DecodeResult, LargeListsDecodeInLinearTime) {
  constexpr int kEntries = 10000;
  std::string extracted = R"({"req_id":1,"status":"success","extracted":[)";
  std::string sub_results = R"({"req_id":2,"status":"success","sub_results":[)";
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    extracted += R"({"name":"item)" + n + R"(","value":")" + n + "\"},";
    sub_results += R"({"status":"success","id":)" + n + R"(,"content":"line )" + n + "\"},";
  }
  extracted.back() = ']';
  extracted += '}';
  sub_results.back() = ']';
  sub_results += '}';

  const auto start = std::chrono::steady_clock::now();
  ClassifiedLine first = classify_line(extracted);
  ClassifiedLine second = classify_line(sub_results);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(first.is_response()) << first.error;
  ASSERT_TRUE(second.is_response()) << second.error;
  const CommandResult& a = std::get<Response>(first.value).result;
  const CommandResult& b = std::get<Response>(second.value).result;
  ASSERT_EQ(a.extracted->size(), size_t{kEntries});
  ASSERT_EQ(b.sub_results->size(), size_t{kEntries});
  EXPECT_EQ(a.extracted->back().at("name"), "item9999");
  EXPECT_EQ(b.sub_results->back().content, "line 9999");
  EXPECT_EQ(b.sub_results->back().id, 9999u);
  // Generous enough for a sanitizer build; a quadratic decoder takes far longer.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

struct EventCase {
  std::string json;
  Event expected;
};

TEST(DecodeEvent, AcceptsBothFormsAndEitherOrder) {
  const std::vector<EventCase> cases = {
      {R"({"type":"Progress","payload":{"req_id":1,"token":null,"percentage":50,"msg":"..."}})",
       Progress{.req_id = 1u, .percentage = 50.0f, .msg = "..."}},
      {R"({"type":"Progress","payload":{"token":"t","percentage":12.5,"msg":"m","x":[]}})",
       Progress{.token = "t", .percentage = 12.5f, .msg = "m"}},
      {R"({"payload":{"msg":"m","percentage":-1},"extra":1,"type":"Progress"})",
       Progress{.percentage = -1.0f, .msg = "m"}},
      {R"({"type":"TerminalOutput","payload":{"id":1,"content":"x"}})",
       TerminalOutput{.id = 1, .content = "x"}},
      {R"(["TerminalOutput",{"id":1,"content":"x"}])", TerminalOutput{.id = 1, .content = "x"}},
      {R"(["Progress",{"percentage":0.25,"msg":""}])", Progress{.percentage = 0.25f}},
  };
  for (const auto& c : cases) {
    Expected<Event> event = decode_event(parsed(c.json));
    ASSERT_TRUE(event.ok()) << c.json << ": " << event.error();
    EXPECT_EQ(event.value(), c.expected) << c.json;
  }
}

TEST(DecodeEvent, RejectsMalformedEvents) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Progress","payload":{"percentage":"50","msg":"m"}})",
       R"(invalid type: string "50", expected f32)"},
      {R"({"type":"Progress","payload":{"percentage":50}})", "missing field `msg`"},
      {R"({"type":"Progress","payload":{"msg":"m"}})", "missing field `percentage`"},
      {R"({"type":"Progress","payload":{"req_id":-1,"percentage":1,"msg":"m"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"TerminalOutput","payload":{"id":1}})", "missing field `content`"},
      {R"({"type":"TerminalOutput","payload":{"id":4294967296,"content":""}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"progress","payload":{}})",
       "unknown variant `progress`, expected `Progress` or `TerminalOutput`"},
      {R"({"type":1,"payload":{}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"payload":{}})", "missing field `type`"},
      {R"({"type":"Progress"})", "missing field `payload`"},
      {R"({"type":"TerminalOutput","payload":{"id":1,"content":""},"type":"TerminalOutput"})",
       "duplicate field `type`"},
      {R"({"payload":{"id":1,"content":""},"type":"TerminalOutput","payload":{}})",
       "duplicate field `payload`"},
      {R"({"type":"TerminalOutput","payload":[1,"x"]})",
       "invalid type: sequence, expected struct variant Event::TerminalOutput"},
      {R"(["TerminalOutput"])", "invalid length 1, expected adjacently tagged enum Event"},
      {R"(["TerminalOutput",{"id":1,"content":"x"},null])",
       "invalid length 3, expected adjacently tagged enum Event"},
      {R"("Progress")",
       R"(invalid type: string "Progress", expected adjacently tagged enum Event)"},
  };
  for (const auto& c : cases) {
    Expected<Event> event = decode_event(parsed(c.json));
    ASSERT_FALSE(event.ok()) << c.json;
    EXPECT_EQ(event.error(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace kelto::protocol
