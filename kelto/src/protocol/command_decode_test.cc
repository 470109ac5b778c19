#include "protocol/command_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/command_reader.h"
#include "protocol/encode.h"
#include "protocol/test_support.h"
#include "protocol/value_source.h"

namespace kelto::protocol {
namespace {

// Follows the order of SkillCommand::Variant. The cases put the rejected tag in front, so a
// variant that is added, renamed or moved needs a change here only.
constexpr const char* kUnknownVariantTail =
    ", expected one of `Hello`, `Spawn`, `ScreenWrite`, `ScreenRead`, `ScreenControl`, "
    "`ScreenClose`, `List`, `Wait`, `WaitUntil`, `WaitUntilStable`, `ScreenDiff`, `Batch`, "
    "`GetProcessState`, `MatchAll`, `Inspect`, `Takeover`, `Extract`";

// `expected` can be given as a bare variant, thanks to SkillCommand's converting constructor.
struct DecodeCase {
  std::string json;
  SkillCommand expected;
};

TEST(DecodeCommand, AcceptsEveryForm) {
  // Besides plain forms, the table covers a payload ahead of its tag, unknown members at both
  // levels, null for optional members and the largest u16, u32 and u64 values (65535, 4294967295
  // and 18446744073709551615). The Hello case passes the length 3 explicitly, because a string
  // built from the literal alone would end at the NUL after "a".
  const std::vector<DecodeCase> cases = {
      {R"({"type":"ScreenRead","payload":{"id":3}})", ScreenRead{.id = 3}},
      {R"({"payload":{"id":3,"history":true},"type":"ScreenRead"})",
       ScreenRead{.id = 3, .history = true}},
      {R"({"comment":{"type":"Bogus","payload":1},"type":"ScreenRead","note":[],)"
       R"("payload":{"id":3,"extra":{"deep":[null]}},"x":null})",
       ScreenRead{.id = 3}},
      {R"({"type":"List","payload":{}})", List{}},
      {R"({"type":"ScreenClose","payload":{}})", ScreenClose{}},
      {R"({"type":"ScreenClose","payload":{"id":null,"target":"all"}})",
       ScreenClose{.target = "all"}},
      {R"({"type":"ScreenClose","payload":{"id":4294967295}})", ScreenClose{.id = 4294967295u}},
      {R"({"type":"Spawn","payload":{"title":"t","cols":null,"rows":65535,"env":{"A":"1"}}})",
       Spawn{{.title = "t", .rows = 65535, .env = StringMap{{"A", "1"}}}}},
      {R"({"type":"Wait","payload":{"timeout_ms":18446744073709551615}})",
       Wait{.timeout_ms = 18446744073709551615u}},
      {R"({"type":"Hello","payload":{"client_version":"a\u0000b"}})",
       Hello{.client_version = std::string("a\0b", 3)}},
      {R"({"type":"Batch","payload":{"commands":[]}})", Batch{}},
      {R"({"type":"Batch","payload":{"commands":[{"payload":{"commands":[{"type":"ScreenDiff",)"
       R"("payload":{"id":1}}],"parallel":null},"type":"Batch"}],"visible":false}})",
       Batch{{.commands = {Batch{{.commands = {ScreenDiff{.id = 1}}}}}, .visible = false}}},
  };
  for (const auto& c : cases) {
    Expected<SkillCommand> command = decode_command(parsed(c.json));
    // Asserted before value() is used; a failing row ends the test, and the JSON in the message
    // tells which row it was.
    ASSERT_TRUE(command.ok()) << c.json << ": " << command.error();
    EXPECT_EQ(command.value(), c.expected) << c.json;
  }
}

// Decoding and encoding do not give back the same text here: the omitted `all` becomes false in
// the record, and the encoder writes it out.
TEST(DecodeCommand, EmptyListPayloadEncodesBackWithItsDefault) {
  Expected<SkillCommand> command = decode_command(parsed(R"({"type":"List","payload":{}})"));
  ASSERT_TRUE(command.ok()) << command.error();
  std::string json;
  append_command(command.value(), json);
  EXPECT_EQ(json, R"({"type":"List","payload":{"all":false}})");
}

struct FailureCase {
  std::string json;
  std::string message;
};

TEST(DecodeCommand, ReportsTheFirstFault) {
  // Several rows mark a boundary. 4294967296 is one past u32 and is an invalid value, while
  // 18446744073709551616 is one past u64, is read as floating point and so has an invalid type.
  // 3.0 is refused for an integer although it is whole. A repeated member is a fault even when
  // both values agree, and null is refused for a member that merely has a default, such as
  // `history`.
  const std::vector<FailureCase> cases = {
      {R"({})", "missing field `type`"},
      {R"({"payload":{}})", "missing field `type`"},
      {R"({"type":"List"})", "missing field `payload`"},
      {R"({"type":"List","payload":{},"type":"List"})", "duplicate field `type`"},
      {R"({"type":"List","payload":{},"payload":{}})", "duplicate field `payload`"},
      {R"({"payload":{},"payload":{},"type":"List"})", "duplicate field `payload`"},
      {R"({"payload":{"id":1},"type":"ScreenDiff","type":"ScreenDiff"})", "duplicate field `type`"},
      {R"({"type":"screenRead","payload":{"id":3}})",
       std::string("unknown variant `screenRead`") + kUnknownVariantTail},
      {R"({"payload":{"id":3},"type":"Read"})",
       std::string("unknown variant `Read`") + kUnknownVariantTail},
      {R"({"type":"Spawn","payload":{}})", "missing field `title`"},
      {R"({"type":"Batch","payload":{"stop_on_error":true}})", "missing field `commands`"},
      {R"({"type":"WaitUntil","payload":{"id":1,"timeout_ms":5}})", "missing field `pattern`"},
      {R"({"type":"ScreenRead","payload":{"id":3,"id":4}})", "duplicate field `id`"},
      {R"({"type":"ScreenRead","payload":{"history":false,"history":false,"id":1}})",
       "duplicate field `history`"},
      {R"({"type":"ScreenRead","payload":{"id":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"ScreenRead","payload":{"id":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"Spawn","payload":{"title":"t","cols":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"Wait","payload":{"timeout_ms":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"type":"ScreenRead","payload":{"id":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"ScreenRead","payload":{"id":3.0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"ScreenRead","payload":{"id":"3"}})",
       R"(invalid type: string "3", expected u32)"},
      {R"({"type":"ScreenRead","payload":{"id":true}})",
       "invalid type: boolean `true`, expected u32"},
      {R"({"type":"ScreenRead","payload":{"id":3,"history":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"ScreenRead","payload":{"id":3,"history":null}})",
       "invalid type: Option value, expected a boolean"},
      {R"({"type":"ScreenWrite","payload":{"id":3,"text":["a"]}})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"ScreenRead","payload":[3]})",
       "invalid type: sequence, expected struct variant SkillCommand::ScreenRead"},
      {R"({"payload":"x","type":"Spawn"})",
       R"(invalid type: string "x", expected struct SpawnArgs)"},
      {R"({"type":"Batch","payload":null})",
       "invalid type: Option value, expected struct BatchArgs"},
      {R"({"type":"Batch","payload":{"commands":{}}})", "invalid type: map, expected a sequence"},
      {R"({"type":"Batch","payload":{"commands":[1]}})",
       "invalid type: integer `1`, expected adjacently tagged enum SkillCommand"},
      {R"({"type":"Batch","payload":{"commands":[{"type":"Batch","payload":{"commands":[)"
       R"({"type":"Bogus","payload":{}}]}}]}})",
       std::string("unknown variant `Bogus`") + kUnknownVariantTail},
      {R"({"type":"Spawn","payload":{"title":"t","env":{"A":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"Spawn","payload":{"title":"t","env":["A"]}})",
       "invalid type: sequence, expected a map"},
      {R"({"type":5,"payload":{}})", "invalid type: integer `5`, expected variant identifier"},
      {R"([])", "invalid type: sequence, expected adjacently tagged enum SkillCommand"},
  };
  for (const auto& c : cases) {
    Expected<SkillCommand> command = decode_command(parsed(c.json));
    ASSERT_FALSE(command.ok()) << c.json;
    EXPECT_EQ(command.error(), c.message) << c.json;
  }
}

// Byte strings exist only in captured Python payloads; they count as strings when they hold UTF-8.
TEST(DecodeCommand, ReadsByteStringsHoldingUtf8AsStrings) {
  // Builds the tree directly, since JSON text has no way to write a byte string. Only the kind and
  // content of `text` vary between calls.
  auto write_with = [](Value text) {
    Value payload{Object{{"id", Value{uint64_t{1}}}, {"text", std::move(text)}}};
    Value command{Object{{"type", Value{std::string("ScreenWrite")}}, {"payload", payload}}};
    return decode_command(command);
  };
  // These two bytes are one well-formed UTF-8 character, U+00E9.
  Expected<SkillCommand> valid = write_with(Value{Bytes{"\xc3\xa9"}});
  ASSERT_TRUE(valid.ok()) << valid.error();
  EXPECT_EQ(valid.value(), SkillCommand(ScreenWrite{.id = 1, .text = "\xc3\xa9"}));

  // Four ways to break UTF-8: a byte that never occurs in it, a lead byte without its
  // continuation, the surrogate U+D800, and an overlong form of "/". The kind is acceptable but
  // the content is not, hence "invalid value" in the message.
  for (const char* invalid : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    Expected<SkillCommand> rejected = write_with(Value{Bytes{invalid}});
    ASSERT_FALSE(rejected.ok()) << invalid;
    EXPECT_EQ(rejected.error(), "invalid value: byte array, expected a string");
  }
  // For a number the byte string is the wrong kind whatever it holds, so the message says "invalid
  // type" instead.
  Expected<SkillCommand> wrong =
      decode_command(Value{Object{{"type", Value{std::string("ScreenDiff")}},
                                  {"payload", Value{Object{{"id", Value{Bytes{}}}}}}}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: byte array, expected u32");
}

// `levels` commands, each but the innermost a Batch holding the next.
Value nested_commands(int levels) {
  auto text = [](const char* s) { return Value{std::string(s)}; };
  // Built from the inside out. The innermost command can have an empty payload because List
  // requires no member.
  Value command{Object{{"type", text("List")}, {"payload", Value{Object{}}}}};
  // Starts at 1 because the List is itself a level: `levels` = 1 returns it bare, and 3 gives a
  // Batch holding a Batch holding the List.
  for (int i = 1; i < levels; ++i) {
    Value payload{Object{{"commands", Value{Array{std::move(command)}}}}};
    command = Value{Object{{"type", text("Batch")}, {"payload", std::move(payload)}}};
  }
  return command;
}

TEST(DecodeCommand, BoundsHowDeeplyBatchesNest) {
  // The 128th command finds the nesting count at 127 and is refused before it is read. Running
  // this case first also shows that the count unwinds after a failure: it is kept per thread, and
  // a leftover would make the 127 levels below fail.
  Expected<SkillCommand> too_deep = decode_command(nested_commands(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "commands nested deeper than 127 levels");

  Expected<SkillCommand> deepest = decode_command(nested_commands(127));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  // Counts the outermost command, then one more for each Batch stepped into: 126 batches and the
  // List make 127. front() is valid because every Batch built above holds one command.
  int levels = 1;
  for (const SkillCommand* c = &deepest.value(); std::holds_alternative<Batch>(c->value);
       c = &std::get<Batch>(c->value).args.commands.front()) {
    ++levels;
  }
  EXPECT_EQ(levels, 127);
}

// A source with the looser rules of a Python caller: any value is a boolean by its truth value.
// Shows that a payload met before its tag is captured and then read with strict kinds instead.
class TruthySource : public ValueSource {
 public:
  // The decoder is a template over its source, so a TruthySource handed to it gets this reading of
  // booleans. Of the numbers only uint64_t is compared with 0; any other kind that is not a bool
  // is true unless it is null. It never fails, so an error about a boolean must come from the
  // strict reading of a captured payload.
  std::optional<Error> read_bool(Node node, bool& out) {
    const auto& data = node->data;
    if (const auto* flag = std::get_if<bool>(&data)) {
      out = *flag;
    } else if (const auto* number = std::get_if<uint64_t>(&data)) {
      out = *number != 0;
    } else {
      out = !node->is_null();
    }
    return std::nullopt;
  }
  // Hands out a copy of the node and counts the call, which lets the test tell a captured payload
  // from one read directly.
  Expected<Value> capture(Node node) {
    ++captures;
    return *node;
  }
  int captures = 0;
};

TEST(DecodeCommandFrom, ReadsACapturedPayloadStrictly) {
  struct Case {
    std::string json;
    std::optional<SkillCommand> expected;  // nothing when it must fail
    int captures;
  };
  // The rows come in pairs that differ in member order. With the tag first, `"history":1` is read
  // by this source and gives true without a capture; with the payload first, the same 1 is
  // captured once and refused. In the Batch rows only the inner command has its payload first, so
  // one capture shows that the choice is made for each command separately.
  const std::vector<Case> cases = {
      {R"({"type":"ScreenRead","payload":{"id":3,"history":1}})",
       ScreenRead{.id = 3, .history = true}, 0},
      {R"({"type":"ScreenRead","payload":{"id":3,"history":null}})", ScreenRead{.id = 3}, 0},
      {R"({"payload":{"id":3,"history":1},"type":"ScreenRead"})", std::nullopt, 1},
      {R"({"payload":{"id":3,"history":true},"type":"ScreenRead"})",
       ScreenRead{.id = 3, .history = true}, 1},
      {R"({"type":"Batch","payload":{"commands":[{"payload":{"all":1},"type":"List"}]}})",
       std::nullopt, 1},
      {R"({"type":"Batch","payload":{"commands":[{"type":"List","payload":{"all":1}}]}})",
       Batch{{.commands = {List{.all = true}}}}, 0},
  };
  for (const auto& c : cases) {
    // Named, because the source works on pointers into the tree and it has to live through the
    // decoding.
    Value tree = parsed(c.json);
    TruthySource source;
    Expected<SkillCommand> command = decode_command_from(source, &tree);
    // Checked before the outcome, so it holds for failing rows as well.
    EXPECT_EQ(source.captures, c.captures) << c.json;
    if (c.expected) {
      ASSERT_TRUE(command.ok()) << c.json << ": " << command.error();
      EXPECT_EQ(command.value(), *c.expected) << c.json;
    } else {
      ASSERT_FALSE(command.ok()) << c.json;
      // One text serves every failing row, as each fails on a 1 where a boolean belongs.
      EXPECT_EQ(command.error(), "invalid type: integer `1`, expected a boolean") << c.json;
    }
  }
}

TEST(DecodeRequestLine, ReadsTheEnvelope) {
  // Spaces before the object and the CR LF after it are accepted, and the envelope's members may
  // stand between the tag and the payload.
  DecodedRequest decoded = decode_request_line(
      " {\"type\":\"ScreenRead\",\"progress_token\":\"p\",\"payload\":{\"id\":3},\"req_id\":7}"
      "\r\n");
  ASSERT_TRUE(decoded.request.ok()) << decoded.request.error();
  // The identifier is read twice, once for the answer and once as part of the request, so both
  // copies are checked.
  EXPECT_EQ(decoded.req_id, 7u);
  EXPECT_EQ(decoded.request->req_id, 7u);
  EXPECT_EQ(decoded.request->progress_token, "p");
  EXPECT_EQ(decoded.request->command, SkillCommand(ScreenRead{.id = 3}));

  // An explicit null counts as not given, for the identifier and the token alike.
  decoded =
      decode_request_line(R"({"req_id":null,"progress_token":null,"type":"List","payload":{}})");
  ASSERT_TRUE(decoded.request.ok()) << decoded.request.error();
  EXPECT_EQ(decoded.req_id, std::nullopt);
  EXPECT_EQ(decoded.request->req_id, std::nullopt);
  EXPECT_EQ(decoded.request->progress_token, std::nullopt);
}

TEST(DecodeRequestLine, KeepsTheIdentifierOfARequestThatFails) {
  struct Case {
    std::string line;
    std::optional<uint64_t> req_id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Bogus","payload":{},"req_id":5})", 5,
       std::string("unknown variant `Bogus`") + kUnknownVariantTail},
      {R"({"req_id":6,"type":"ScreenRead","payload":{}})", 6, "missing field `id`"},
      {R"({"req_id":6,"progress_token":1,"type":"List","payload":{}})", 6,
       "invalid type: integer `1`, expected a string"},
      {R"({"req_id":1,"req_id":2,"type":"List","payload":{}})", 1, "duplicate field `req_id`"},
      {R"({"req_id":-1,"type":"List","payload":{}})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"req_id":"1","type":"List","payload":{}})", std::nullopt,
       R"(invalid type: string "1", expected u64)"},
      {R"([1])", std::nullopt, "invalid type: sequence, expected struct CommandRequest"},
  };
  for (const auto& c : cases) {
    DecodedRequest decoded = decode_request_line(c.line);
    ASSERT_FALSE(decoded.request.ok()) << c.line;
    EXPECT_EQ(decoded.request.error(), c.message) << c.line;
    EXPECT_EQ(decoded.req_id, c.req_id) << c.line;
  }

  // A line that does not parse still names its request when the id came first.
  DecodedRequest unparsable = decode_request_line(R"({"req_id":5,"type":"List","payload":{}} x)");
  EXPECT_FALSE(unparsable.request.ok());
  EXPECT_EQ(unparsable.req_id, 5u);
}

}  // namespace
}  // namespace kelto::protocol
