/*
 * Checks the encoder's text byte for byte, then feeds it back through decode_request_line. One
 * table, built by request_cases, serves both the exact comparison and the round trip, so a row
 * added there is tested in both directions and must be valid input for the decoder too. String
 * escaping and appending to a non-empty buffer have tests of their own. A map with several entries
 * has no fixed text, so it is checked by round trip alone, and the table's env holds a single
 * variable.
 */
#include "protocol/encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command_decode.h"
#include "protocol/test_support.h"

namespace kelto::protocol {
namespace {

using namespace std::string_literals;

// `text` is a std::string, so it can carry a NUL byte; `json` includes the surrounding quotes.
struct EscapeCase {
  std::string text;
  std::string json;
};

TEST(AppendJsonString, EscapesExactlyTheReservedBytes) {
  // The NUL row needs its s suffix: a plain literal would convert to an empty string and repeat
  // the first row. Where the expected text holds bytes such as \xc3, it leaves the raw literal,
  // which would keep the backslash as text.
  const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00"s, R"("\u0000")"},
      {"\x01\x0b\x0e\x1a\x1f", R"("\u0001\u000b\u000e\u001a\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\tb\r\x01\xc3\xa9", R"("a\tb\r\u0001)"
                             "\xc3\xa9\""},
      {"\x20", R"(" ")"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    append_json_string(c.text, out);
    // The text may hold control bytes, so a failure reports its length instead.
    EXPECT_EQ(out, "prefix" + c.json) << "text of " << c.text.size() << " bytes";
  }
}

// The expected output is 200004 bytes: two quotes, two runs of 100000 and the two-byte escape. A
// byte lost or repeated where a run meets the escape would show here.
TEST(AppendJsonString, CopiesLongRunsBetweenEscapes) {
  const std::string run(100000, 'x');
  std::string out;
  append_json_string(run + "\n" + run, out);
  EXPECT_EQ(out, "\"" + run + "\\n" + run + "\"");
}

struct RequestCase {
  std::string name;
  CommandRequest request;
  std::string json;
};

// The rows cover the ways a member can be absent: an unset optional is left out, as in "spawn with
// a title only", an unset nullable is written as null, as in "close without id", and a defaulted
// one is still written, as with "history":false. In "spawn with every member", rows = 0 and wait =
// false show that a set optional is written even when its value is zero or false.
std::vector<RequestCase> request_cases() {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  std::vector<SkillCommand> inner = {ScreenDiff{.id = 1}};
  // Spawn and Batch take double braces because the inner pair initialises the record they carry.
  // Expected texts containing a parenthesis followed by a quote, such as the end of an extract
  // pattern, use the R"j( delimiter, since a plain raw literal would end there.
  return {
      {"greeting",
       {1, std::nullopt, Hello{.client_version = "kelto-client"}},
       R"({"req_id":1,"type":"Hello","payload":{"client_version":"kelto-client"}})"},
      {"read",
       {7, std::nullopt, ScreenRead{.id = 3}},
       R"({"req_id":7,"type":"ScreenRead","payload":{"id":3,"history":false}})"},
      {"close with id",
       {8, std::nullopt, ScreenClose{.id = 3}},
       R"({"req_id":8,"type":"ScreenClose","payload":{"id":3,"target":"single"}})"},
      {"close without id",
       {8, std::nullopt, ScreenClose{}},
       R"({"req_id":8,"type":"ScreenClose","payload":{"id":null,"target":"single"}})"},
      {"spawn",
       {2, std::nullopt, Spawn{{.title = "shell", .command = "cmd.exe", .cols = 120}}},
       R"({"req_id":2,"type":"Spawn","payload":{"title":"shell","command":"cmd.exe","cols":120}})"},
      {"spawn with a title only",
       {2, std::nullopt, Spawn{{.title = "t"}}},
       R"({"req_id":2,"type":"Spawn","payload":{"title":"t"}})"},
      {"spawn with every member",
       {3, std::nullopt,
        Spawn{{.title = "t",
               .command = "c",
               .timeout_ms = kMaxU64,
               .max_lines = 4294967295u,
               .visible = true,
               .cols = 65535,
               .rows = 0,
               .env = StringMap{{"PATH", "C:\\bin"}},
               .wait = false,
               .semantic = true,
               .extract_pattern = "(?P<n>\\d+)"}}},
       R"({"req_id":3,"type":"Spawn","payload":{"title":"t","command":"c",)"
       R"("timeout_ms":18446744073709551615,"max_lines":4294967295,"visible":true,"cols":65535,)"
       R"("rows":0,"env":{"PATH":"C:\\bin"},"wait":false,"semantic":true,)"
       R"j("extract_pattern":"(?P<n>\\d+)"}})j"},
      {"batch",
       {9, std::nullopt,
        Batch{{.commands = {ScreenWrite{.id = 3, .text = "dir\r"}, ScreenRead{.id = 3}},
               .stop_on_error = true}}},
       R"({"req_id":9,"type":"Batch","payload":{"commands":[{"type":"ScreenWrite","payload":)"
       R"({"id":3,"text":"dir\r"}},{"type":"ScreenRead","payload":{"id":3,"history":false}}],)"
       R"("stop_on_error":true}})"},
      {"empty batch",
       {4, std::nullopt, Batch{}},
       R"({"req_id":4,"type":"Batch","payload":{"commands":[]}})"},
      {"batch in a batch",
       {5, std::nullopt,
        Batch{{.commands = {Batch{{.commands = inner, .parallel = false}}, List{.all = true}},
               .stop_on_error = false,
               .visible = true,
               .parallel = true}}},
       R"({"req_id":5,"type":"Batch","payload":{"commands":[{"type":"Batch","payload":)"
       R"({"commands":[{"type":"ScreenDiff","payload":{"id":1}}],"parallel":false}},)"
       R"({"type":"List","payload":{"all":true}}],"stop_on_error":false,"visible":true,)"
       R"("parallel":true}})"},
      {"list", {6, std::nullopt, List{}}, R"({"req_id":6,"type":"List","payload":{"all":false}})"},
      {"no envelope members",
       {std::nullopt, std::nullopt, Inspect{}},
       R"({"type":"Inspect","payload":{"assurance":false}})"},
      {"progress token",
       {kMaxU64, "tok\"en", Wait{.timeout_ms = 0}},
       R"({"req_id":18446744073709551615,"progress_token":"tok\"en","type":"Wait",)"
       R"("payload":{"timeout_ms":0}})"},
      {"write",
       {10, std::nullopt, ScreenWrite{.id = 0, .text = "\x01\x7f/"}},
       R"({"req_id":10,"type":"ScreenWrite","payload":{"id":0,"text":"\u0001)"
       "\x7f"
       R"(/"}})"},
      {"control",
       {11, std::nullopt, ScreenControl{.id = 2, .action = "focus"}},
       R"({"req_id":11,"type":"ScreenControl","payload":{"id":2,"action":"focus"}})"},
      {"wait until",
       {12, std::nullopt, WaitUntil{.id = 2, .pattern = "\\$ $", .timeout_ms = 5000}},
       R"({"req_id":12,"type":"WaitUntil","payload":{"id":2,"pattern":"\\$ $","timeout_ms":5000}})"},
      {"wait until stable",
       {13, std::nullopt, WaitUntilStable{.id = 2, .stable_ms = 300, .timeout_ms = 9000}},
       R"({"req_id":13,"type":"WaitUntilStable","payload":{"id":2,"stable_ms":300,)"
       R"("timeout_ms":9000}})"},
      {"process state",
       {14, std::nullopt, GetProcessState{.id = 4294967295u}},
       R"({"req_id":14,"type":"GetProcessState","payload":{"id":4294967295}})"},
      {"match all",
       {15, std::nullopt, MatchAll{.pattern = "ok"}},
       R"({"req_id":15,"type":"MatchAll","payload":{"pattern":"ok"}})"},
      {"inspect",
       {16, std::nullopt, Inspect{.assurance = true}},
       R"({"req_id":16,"type":"Inspect","payload":{"assurance":true}})"},
      {"takeover",
       {17, std::nullopt, Takeover{.version = "1.2"}},
       R"({"req_id":17,"type":"Takeover","payload":{"version":"1.2"}})"},
      {"extract",
       {18, std::nullopt, Extract{.id = 1, .pattern = "(?P<a>.)", .history = true}},
       R"j({"req_id":18,"type":"Extract","payload":{"id":1,"pattern":"(?P<a>.)","history":true}})j"},
  };
}

// Comparing whole strings also pins the member order and the absence of spaces, which the round
// trip below can't detect.
TEST(EncodeRequest, WritesEveryCommandByteForByte) {
  for (const auto& c : request_cases()) {
    EXPECT_EQ(encode_request(c.request), c.json) << c.name;
  }
}

TEST(EncodeRequest, AppendsToWhatIsAlreadyThere) {
  std::string out = "x";
  // The positional initialisers are req_id, progress_token and command; the unset token leaves no
  // trace in the text.
  append_request({1, std::nullopt, List{}}, out);
  EXPECT_EQ(out, R"(x{"req_id":1,"type":"List","payload":{"all":false}})");
  out = "y";
  append_command(List{}, out);
  EXPECT_EQ(out, R"(y{"type":"List","payload":{"all":false}})");
}

TEST(EncodeRequest, DecodesBackToTheSameRequest) {
  for (const auto& c : request_cases()) {
    DecodedRequest decoded = decode_request_line(encode_request(c.request));
    // ASSERT leaves the test at the first row that fails to decode, because the lines below
    // dereference the request. The streamed error() is evaluated only on failure, when there is a
    // message to read.
    ASSERT_TRUE(decoded.request.ok()) << c.name << ": " << decoded.request.error();
    // The identifier comes back both beside the request and inside it, and both must match,
    // including the row that has none.
    EXPECT_EQ(decoded.req_id, c.request.req_id) << c.name;
    EXPECT_EQ(decoded.request->req_id, c.request.req_id) << c.name;
    EXPECT_EQ(decoded.request->progress_token, c.request.progress_token) << c.name;
    EXPECT_EQ(decoded.request->command, c.request.command) << c.name;
  }
}

TEST(EncodeRequest, EnvWithSeveralVariablesRoundTrips) {
  // The map's iteration order is unspecified, so only the decoded map is compared.
  StringMap env;
  // Each value holds a tab, so escaping inside map values is exercised as well: VAR7 travels as
  // value\t7, with the tab written as a backslash and a t.
  for (int i = 0; i < 50; ++i) env["VAR" + std::to_string(i)] = "value\t" + std::to_string(i);
  SkillCommand spawn = Spawn{{.title = "t", .env = env}};
  DecodedRequest decoded = decode_request_line(encode_request({1, std::nullopt, spawn}));
  ASSERT_TRUE(decoded.request.ok()) << decoded.request.error();
  EXPECT_EQ(decoded.request->command, spawn);
}

}  // namespace
}  // namespace kelto::protocol
