// The request channel over a real Windows named pipe: the test plays the orchestrator's end.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "background_calls.h"
#include "client/orchestrator_client.h"
#include "client/runtime.h"
#include "protocol/command.h"
#include "test_pipe_server.h"
#include "test_support.h"

namespace kelto::wintest {
namespace {

using namespace std::chrono_literals;
using client::OrchestratorClient;
using client::Runtime;
using protocol::CommandResult;
using protocol::Expected;
using protocol::ScreenRead;
using protocol::SkillCommand;

std::string success_reply(uint64_t req_id, const std::string& content, const char* end = "\n") {
  return R"({"req_id":)" + std::to_string(req_id) +
         R"(,"status":"success","duration_ms":1,"content":")" + content + "\"}" + end;
}

// A client connected to a pipe server that the test drives. Members are destroyed bottom-up: the
// server closes first, which releases every call still waiting, then those calls are joined, then
// the runtime stops before the client goes, as when a client object is freed.
class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.listen(), 0u) << "the pipe is held by someone else"; }

  // Starts connect in the background and waits until the server has a client.
  std::future<Expected<OrchestratorClient>> start_connect() {
    auto connecting = calls_.start([this] { return OrchestratorClient::connect(*runtime_); });
    EXPECT_TRUE(server_.accept());
    return connecting;
  }

  // Connects a client, checks that its first line is exactly the greeting and answers it.
  void connect() {
    auto connecting = start_connect();
    ASSERT_EQ(server_.read_line(), std::string(kGreeting));
    ASSERT_TRUE(server_.write(R"({"req_id":1,"status":"success","duration_ms":0})"
                              "\n"));
    auto connected = outcome(connecting);
    ASSERT_TRUE(connected.ok()) << connected.error();
    client_.emplace(std::move(connected).value());
  }

  std::future<Expected<CommandResult>> send(SkillCommand command) {
    return calls_.start([this, command = std::move(command)]() mutable {
      return client_->send(std::move(command));
    });
  }

  TemporaryDirectory directory_;  // an empty working directory: discovery finds nothing there
  ScopedCurrentDirectory working_directory_{directory_.path()};
  std::optional<OrchestratorClient> client_;
  std::optional<Runtime> runtime_{std::in_place};
  BackgroundCalls calls_;
  TestPipeServer server_;
};

using PipeChannel = ChannelFixture;

TEST_F(PipeChannel, GreetsFirstWithoutPauseAndNumbersTheFirstCallTwo) {
  const uint64_t processes_before = processes_started();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms)
      << "connect paused with the pipe there";
  EXPECT_EQ(processes_started(), processes_before) << "discovery ran with the pipe there";
  EXPECT_EQ(server_.pending_input(), "") << "bytes after the greeting line";

  auto call = send(ScreenRead{.id = 3, .history = false});
  EXPECT_EQ(server_.read_line(),
            std::string(R"({"req_id":2,"type":"ScreenRead","payload":{"id":3,"history":false}})"
                        "\n"));
  ASSERT_TRUE(server_.write(R"({"req_id":2,"status":"success","duration_ms":4,"content":"C:\\>"})"
                            "\n"));
  auto result = outcome(call);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->content, "C:\\>");
  EXPECT_EQ(result->duration_ms, 4u);
}

struct GreetingFailureCase {
  const char* name;
  const char* answer;  // nullptr: the server closes the pipe instead of answering
  const char* message;
};

void PrintTo(const GreetingFailureCase& param, std::ostream* out) {
  *out << param.name;
}

class GreetingFailure : public ChannelFixture,
                        public ::testing::WithParamInterface<GreetingFailureCase> {};

TEST_P(GreetingFailure, FailsConnectWithTheMessage) {
  auto connecting = start_connect();
  ASSERT_EQ(server_.read_line(), std::string(kGreeting));
  if (GetParam().answer != nullptr) {
    ASSERT_TRUE(server_.write(GetParam().answer));
  } else {
    server_.close();
  }
  auto connected = outcome(connecting);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(PipeChannel, GreetingFailure,
                         ::testing::Values(
                             GreetingFailureCase{
                                 "ErrorWithText",
                                 R"({"req_id":1,"status":"error","error":"no room for clients"})"
                                 "\n",
                                 "no room for clients"},
                             GreetingFailureCase{"ErrorWithoutText",
                                                 R"({"req_id":1,"status":"error"})"
                                                 "\n",
                                                 ""},
                             GreetingFailureCase{"ClosedUnanswered", nullptr, "channel closed"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class FreeingTheClient : public ChannelFixture, public ::testing::WithParamInterface<bool> {};

// Freeing is the orchestrator's only notice that a client has gone. A client object stops its
// runtime first, with the pipe's read still pending and the orchestrator still there.
TEST_P(FreeingTheClient, ClosesThePipe) {
  const bool runtime_first = GetParam();
  ASSERT_NO_FATAL_FAILURE(connect());
  if (runtime_first) {
    runtime_.reset();
    client_.reset();
  } else {
    client_.reset();
    runtime_.reset();
  }
  EXPECT_TRUE(server_.wait_for_client_to_close());
}

INSTANTIATE_TEST_SUITE_P(PipeChannel, FreeingTheClient, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "RuntimeFirst" : "ClientFirst");
                         });

TEST_F(PipeChannel, RepliesInReverseOrderInOneWriteReachTheirCallers) {
  ASSERT_NO_FATAL_FAILURE(connect());
  constexpr uint32_t kCalls = 4;
  std::vector<std::future<Expected<CommandResult>>> calls;
  for (uint32_t terminal = 0; terminal < kCalls; ++terminal) {
    calls.push_back(send(ScreenRead{.id = terminal, .history = false}));
  }

  // Which caller got which identifier depends on the threads' race: read it from each line.
  std::vector<std::pair<uint64_t, uint32_t>> requests;  // req_id, terminal
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto line = server_.read_line();
    ASSERT_TRUE(line) << "request " << i << " never came";
    rapidjson::Document request;
    request.Parse(line->c_str());
    ASSERT_FALSE(request.HasParseError()) << *line;
    requests.emplace_back(request["req_id"].GetUint64(), request["payload"]["id"].GetUint());
  }
  std::vector<uint64_t> ids;
  for (auto [req_id, terminal] : requests) ids.push_back(req_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 4, 5}));

  std::string replies;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    replies += success_reply(it->first, "terminal " + std::to_string(it->second));
  }
  ASSERT_TRUE(server_.write(replies));
  for (uint32_t terminal = 0; terminal < kCalls; ++terminal) {
    auto result = outcome(calls[terminal]);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->content, "terminal " + std::to_string(terminal));
  }
}

TEST_F(PipeChannel, EventsAndJunkLinesLeaveTheReplyAndTheConnectionIntact) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto call = send(ScreenRead{.id = 1});
  ASSERT_TRUE(server_.read_line());
  const char* noise[] = {
      "\n",
      " \t \r\n",
      "not json at all\n",
      R"({"type":"Progress","payload":{"req_id":2,"token":null,"percentage":50,"msg":"half"}})"
      "\n",
      R"(["TerminalOutput",{"id":1,"content":"x"}])"
      "\n",
      R"({"req_id":99,"status":"success","content":"for nobody"})"
      "\n",
      R"({"status":"success","content":"without an id"})"
      "\n",
      R"({"req_id":98,"status":"ok"})"
      "\n",
  };
  for (const char* line : noise) ASSERT_TRUE(server_.write(line)) << line;
  ASSERT_TRUE(server_.write(success_reply(2, "the reply", "\r\n")));
  auto result = outcome(call);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->content, "the reply");

  auto next = send(ScreenRead{.id = 1});
  auto line = server_.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"req_id":3,)", 0), 0u) << *line;
  ASSERT_TRUE(server_.write(success_reply(3, "still working")));
  auto next_result = outcome(next);
  ASSERT_TRUE(next_result.ok()) << next_result.error();
  EXPECT_EQ(next_result->content, "still working");
}

TEST_F(PipeChannel, ReplyArrivingInPiecesIsReassembled) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto call = send(ScreenRead{.id = 1});
  ASSERT_TRUE(server_.read_line());
  // Longer than the reader's buffer and the pipe's, cut where a reader could go wrong: inside the
  // first member, around the buffer's size, and just before the closing brace and the line end.
  const std::string content(100000, 'x');
  const std::string reply = success_reply(2, content);
  const size_t cuts[] = {
      0, 1, 9, 8191, 8192, 8193, 65536, reply.size() - 2, reply.size() - 1, reply.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(server_.write(std::string_view(reply).substr(cuts[i], cuts[i + 1] - cuts[i])));
    ASSERT_TRUE(server_.flush()) << "the client stopped reading at byte " << cuts[i + 1];
  }
  auto result = outcome(call);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->content, content);
}

TEST_F(PipeChannel, ServerClosingMidRequestFailsWaitingAndLaterCalls) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto first = send(ScreenRead{.id = 1});
  auto second = send(ScreenRead{.id = 2});
  ASSERT_TRUE(server_.read_line());
  ASSERT_TRUE(server_.read_line());
  server_.close();
  for (auto* call : {&first, &second}) {
    auto result = outcome(*call);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "channel closed");
  }
  auto later = send(ScreenRead{.id = 3});
  auto result = outcome(later);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "channel closed");
}

// On Windows the read after the server's close fails with "broken pipe", not end of file; the
// unfinished last line must still be delivered.
TEST_F(PipeChannel, LastReplyWithoutLineEndIsDeliveredWhenTheServerCloses) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto call = send(ScreenRead{.id = 1});
  ASSERT_TRUE(server_.read_line());
  ASSERT_TRUE(server_.write(success_reply(2, "last words", "")));
  ASSERT_TRUE(server_.flush());
  server_.close();
  auto result = outcome(call);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->content, "last words");

  auto later = send(ScreenRead{.id = 1});
  auto later_result = outcome(later);
  ASSERT_FALSE(later_result.ok());
  EXPECT_EQ(later_result.error(), "channel closed");
}

TEST(ConnectRetry, ReachesAServerThatAppearsAfterTheFirstAttemptOneSecondLater) {
  TemporaryDirectory directory;
  ScopedCurrentDirectory working_directory(directory.path());
  // The one fixed wait: the server must come up after the client's first attempt.
  constexpr auto kServerAppearsAfter = 400ms;
  std::promise<std::string> served;
  auto served_outcome = served.get_future();
  std::jthread server_thread([&served, kServerAppearsAfter] {
    std::this_thread::sleep_for(kServerAppearsAfter);
    TestPipeServer server;
    if (DWORD error = server.listen()) {
      return served.set_value("cannot create the pipe: error " + std::to_string(error));
    }
    if (!server.accept()) return served.set_value("no client came");
    if (server.read_line() != std::string(kGreeting)) return served.set_value("no greeting");
    if (!server.write(R"({"req_id":1,"status":"success"})"
                      "\n")) {
      return served.set_value("cannot answer");
    }
    server.wait_for_client_to_close();
    served.set_value("ok");
  });

  const auto begin = std::chrono::steady_clock::now();
  {
    Runtime runtime;
    auto connected = OrchestratorClient::connect(runtime);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(connected.ok()) << connected.error();
    // The second attempt comes one pause after the first; the server was up well before it.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 2500ms);
  }
  ASSERT_EQ(served_outcome.wait_for(kStepTimeout), std::future_status::ready);
  EXPECT_EQ(served_outcome.get(), "ok");
}

}  // namespace
}  // namespace kelto::wintest
