#include "protocol/response_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/line.h"
#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

struct ResponseCase {
  Response response;
  std::string json;
};

TEST(AppendResponse, WritesPresentMembersInDeclarationOrder) {
  const std::vector<ResponseCase> cases = {
      {{7, {.duration_ms = 12, .content = "..."}},
       R"({"req_id":7,"status":"success","duration_ms":12,"content":"..."})"},
      {{8, {.status = CommandStatus::Error, .error = "..."}},
       R"({"req_id":8,"status":"error","duration_ms":0,"error":"..."})"},
      {{std::nullopt, {}}, R"({"status":"success","duration_ms":0})"},
      {{1,
        {.id = 3u,
         .sub_results = std::vector<CommandResult>{{.status = CommandStatus::Error}},
         .running = true,
         .exit_code = -1,
         .matches = std::vector<MatchEntry>{{.id = 2, .matched = true, .certain = false}},
         .extracted = std::vector<StringMap>{{{"k", "v\n"}}, {}},
         .stall_index = 0.1f,
         .max_mem_mb = 4}},
       R"({"req_id":1,"status":"success","duration_ms":0,"id":3,"sub_results":[{"status":"error",)"
       R"("duration_ms":0}],"running":true,"exit_code":-1,"matches":[{"id":2,"matched":true,)"
       R"("certain":false}],"extracted":[{"k":"v\n"},{}],"stall_index":0.1,"max_mem_mb":4})"},
      {{2, {.sub_results = std::vector<CommandResult>{}, .extracted = std::vector<StringMap>{}}},
       R"({"req_id":2,"status":"success","duration_ms":0,"sub_results":[],"extracted":[]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_response(c.response, out);
    EXPECT_EQ(out, c.json);
  }
}

TEST(AppendResponse, DecodesBackToTheSameReply) {
  CommandResult nested{.status = CommandStatus::Error, .error = "inner \"quoted\" \x01"};
  nested.sub_results = std::vector<CommandResult>{{.id = 1u}};
  const std::vector<Response> cases = {
      {std::numeric_limits<uint64_t>::max(),
       {.duration_ms = std::numeric_limits<uint64_t>::max(),
        .spawn_ms = 1,
        .ready_ms = 2,
        .id = std::numeric_limits<uint32_t>::max(),
        .content = "C:\\>\0\xc3\xa9"s,
        .error = "",
        .sub_results = std::vector<CommandResult>{nested, {}},
        .version = "v",
        .running = false,
        .exit_code = std::numeric_limits<int32_t>::min(),
        .matches = std::vector<MatchEntry>{{.id = 1, .matched = false, .certain = true}},
        .summary = "s",
        .extracted = std::vector<StringMap>{{{"a", "1"}, {"b", "2"}, {"c", ""}}},
        .mem_usage_mb = 5,
        .handle_count = 6,
        .stall_index = 1e-7f,
        .active_terminals = 7,
        .pool_size = 8,
        .max_terminals = 9,
        .max_mem_mb = 10}},
      {std::nullopt, {.stall_index = std::numeric_limits<float>::max()}},
      {3, {.stall_index = std::numeric_limits<float>::denorm_min()}},
      {4, {.stall_index = -0.0f}},
      {5, {.stall_index = 16777217.0f}},
  };
  for (const auto& response : cases) {
    std::string out;
    append_response(response, out);
    ClassifiedLine line = classify_line(out);
    ASSERT_TRUE(line.is_response()) << out << ": " << line.error;
    const Response& decoded = std::get<Response>(line.value);
    EXPECT_EQ(decoded.req_id, response.req_id) << out;
    EXPECT_EQ(decoded.result, response.result) << out;
  }
}

TEST(AppendResponse, WritesANonFiniteStallIndexAsNull) {
  std::string out;
  append_response({1, {.stall_index = std::numeric_limits<float>::infinity()}}, out);
  EXPECT_EQ(out, R"({"req_id":1,"status":"success","duration_ms":0,"stall_index":null})");
}

TEST(AppendEvent, WritesTheTaggedUnion) {
  struct Case {
    Event event;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Progress{.req_id = 1u, .percentage = 50.0f, .msg = "..."},
       R"({"type":"Progress","payload":{"req_id":1,"token":null,"percentage":50,"msg":"..."}})"},
      {Progress{.token = "t", .percentage = 0.5f, .msg = ""},
       R"({"type":"Progress","payload":{"req_id":null,"token":"t","percentage":0.5,"msg":""}})"},
      {TerminalOutput{.id = 4, .content = "a\tb"},
       R"({"type":"TerminalOutput","payload":{"id":4,"content":"a\tb"}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_event(c.event, out);
    EXPECT_EQ(out, c.json);
    ClassifiedLine line = classify_line(out);
    ASSERT_TRUE(line.is_event()) << out << ": " << line.error;
    EXPECT_EQ(std::get<Event>(line.value), c.event);
  }
}

}  // namespace
}  // namespace kelto::protocol
