#include "client/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/orchestrator_client.h"
#include "client/runtime.h"
#include "client/test_support/fake_peer.h"

namespace kelto::client {
namespace {

using protocol::CommandResult;
using protocol::Expected;
using protocol::ScreenRead;
using protocol::ScreenWrite;
using testing::FakeOrchestrator;
using testing::FakePeer;
using testing::kGreeting;
using testing::request_id;
using testing::success_line;

// The channel's behaviour on every platform: each scenario plays the orchestrator through the
// platform's fake peer (test_support/fake_peer.h).

// A connected client over the in-process fake orchestrator, torn down in the order the Python
// object uses: runtime first, then the client.
class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime_.reset();
    client_.reset();
    server_->join();
  }

  void expect_reply_in_pieces(const std::string& content,
                              std::vector<std::size_t> (*cuts)(std::size_t size), bool flush);

  // The server's script must accept the greeting first.
  OrchestratorClient& connect() {
    Expected<OrchestratorClient> connected = OrchestratorClient::connect(*runtime_);
    if (!connected) ADD_FAILURE() << "connect failed: " << connected.error();
    client_.emplace(std::move(connected).value());
    return *client_;
  }

  std::unique_ptr<FakeOrchestrator> server_ = testing::listening_fake_orchestrator();
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>();
  std::optional<OrchestratorClient> client_;
};

std::string content_of(const Expected<CommandResult>& result) {
  if (!result) return "error: " + result.error();
  return std::string(result.value().content.value_or("<no content>").view());
}

TEST_F(ChannelTest, GreetsExactlyThenNumbersCallsFromTwo) {
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, R"({"req_id":2,"type":"ScreenRead","payload":{"id":3,"history":false}})");
    peer.write(R"({"req_id":2,"status":"success","duration_ms":4,"content":"C:\\>"})"
               "\n");
    // Each later call takes the next id.
    for (uint64_t id = 3; id <= 4; ++id) {
      const std::optional<std::string> later = peer.read_line();
      ASSERT_TRUE(later);
      EXPECT_EQ(request_id(*later), id) << *later;
      peer.write(success_line(id));
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  const auto started = std::chrono::steady_clock::now();
  OrchestratorClient& client = connect();
  // The pipe was there: no discovery, no pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  Expected<CommandResult> result = client.send(ScreenRead{3, false});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content, "C:\\>");
  EXPECT_EQ(result->duration_ms, 4u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(client.send(ScreenRead{3, false}));
}

TEST_F(ChannelTest, RepliesInAnyOrderReachTheirCallers) {
  constexpr uint32_t kCallers = 8;
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    std::map<uint64_t, std::string> terminal_by_id;  // request id -> terminal asked for
    for (uint32_t i = 0; i < kCallers; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      const std::string terminal = testing::terminal_of(*request);
      ASSERT_FALSE(terminal.empty());
      terminal_by_id[request_id(*request)] = terminal;
    }
    // Ids 2 to kCallers + 1, whichever caller got which.
    ASSERT_EQ(terminal_by_id.size(), std::size_t{kCallers});
    EXPECT_EQ(terminal_by_id.begin()->first, 2u);
    EXPECT_EQ(terminal_by_id.rbegin()->first, uint64_t{kCallers} + 1);
    for (auto it = terminal_by_id.rbegin(); it != terminal_by_id.rend(); ++it) {
      peer.write(success_line(it->first, R"(,"content":"terminal )" + it->second + "\""));
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  std::vector<std::string> contents(kCallers);
  std::vector<std::thread> callers;
  for (uint32_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      contents[i] = content_of(client.send(ScreenRead{100 + i, false}));
    });
  }
  for (auto& caller : callers) caller.join();
  for (uint32_t i = 0; i < kCallers; ++i) {
    EXPECT_EQ(contents[i], "terminal " + std::to_string(100 + i));
  }
}

// The first caller reads for both; answered first, it returns and must leave the reading to the
// other caller, whose reply comes only after that.
TEST_F(ChannelTest, CallerAnsweredWhileOthersWaitHandsTheReadingOn) {
  std::atomic<bool> first_seen{false};
  std::atomic<bool> first_returned{false};
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    const std::optional<std::string> first = peer.read_line();
    ASSERT_TRUE(first);
    first_seen = true;
    const std::optional<std::string> second = peer.read_line();
    ASSERT_TRUE(second);
    peer.write(success_line(request_id(*first), R"(,"content":"first")"));
    ASSERT_TRUE(testing::wait_until([&] { return first_returned.load(); }));
    peer.write(success_line(request_id(*second), R"(,"content":"second")"));
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  std::string first_outcome;
  std::string second_outcome;
  std::thread first([&] {
    first_outcome = content_of(client.send(ScreenRead{1, false}));
    first_returned = true;
  });
  std::thread second([&] {
    // Sent once the first caller waits, so that it is the one reading.
    ASSERT_TRUE(testing::wait_until([&] { return first_seen.load(); }));
    second_outcome = content_of(client.send(ScreenRead{2, false}));
  });
  first.join();
  second.join();
  EXPECT_EQ(first_outcome, "first");
  EXPECT_EQ(second_outcome, "second");
}

// What the orchestrator writes before the reply to request `id`; the caller must still get
// exactly that reply, whose content is "right".
struct NoiseCase {
  const char* name;
  std::string (*noise)(uint64_t id);
  // Around the reply's JSON value, on its line.
  const char* before_reply = "";
  const char* reply_end = "\n";
};

std::string nothing(uint64_t) {
  return {};
}

const NoiseCase kNoiseCases[] = {
    {"unknown_id", [](uint64_t) { return success_line(999, R"(,"content":"wrong")"); }},
    {"reply_without_id",
     [](uint64_t) {
       return std::string(R"({"status":"success","content":"wrong"})"
                          "\n");
     }},
    // Also a reply by its members, but events are recognised first, so it must not complete
    // (or fail) the caller.
    {"event_object_naming_the_request",
     [](uint64_t id) {
       return R"({"req_id":)" + std::to_string(id) +
              R"(,"status":"success","type":"TerminalOutput","payload":{"id":1,"content":"x"}})"
              "\n";
     }},
    {"event_array_form",
     [](uint64_t id) {
       return R"(["Progress",{"req_id":)" + std::to_string(id) +
              R"(,"percentage":50,"msg":"half"}])"
              "\n";
     }},
    {"progress_event_object",
     [](uint64_t id) {
       return R"({"type":"Progress","payload":{"req_id":)" + std::to_string(id) +
              R"(,"token":null,"percentage":50,"msg":"half"}})"
              "\n";
     }},
    {"event_array_naming_a_terminal",
     [](uint64_t) {
       return std::string(R"(["TerminalOutput",{"id":1,"content":"x"}])"
                          "\n");
     }},
    {"undecodable_reply_for_nobody",
     [](uint64_t) {
       return std::string(R"({"req_id":98,"status":"ok"})"
                          "\n");
     }},
    {"blank_and_white_space_lines", [](uint64_t) { return std::string("\n \t\r\n\r\n"); }},
    {"lines_that_are_neither",
     [](uint64_t) { return std::string("not json\n[1,2,3]\n\"text\"\n{\"status\":\"ok\"}\n"); }},
    {"crlf_line_end", nothing, "", "\r\n"},
    {"white_space_around_the_reply", nothing, "  ", " \t\r\n"},
};

class NoiseTest : public ChannelTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NoiseTest, CallerGetsItsReply) {
  const NoiseCase& noise = GetParam();
  server_->serve([&noise](FakePeer& peer) {
    peer.accept_greeting();
    for (int round = 0; round < 2; ++round) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      const uint64_t id = request_id(*request);
      std::string reply = success_line(id, R"(,"content":"right")");
      reply.pop_back();
      peer.write(noise.noise(id) + noise.before_reply + reply + noise.reply_end);
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  // Twice: the connection keeps working after the noise.
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "right");
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "right");
}

INSTANTIATE_TEST_SUITE_P(Lines, NoiseTest, ::testing::ValuesIn(kNoiseCases),
                         [](const auto& each) { return std::string(each.param.name); });

// The first request is answered with `content`, its reply line written in the pieces that
// `cuts` (piece boundaries, 0 first) make of it; with `flush`, the client reads each piece before
// the next one comes.
void ChannelTest::expect_reply_in_pieces(const std::string& content,
                                         std::vector<std::size_t> (*cuts)(std::size_t size),
                                         bool flush) {
  // The peer goes on (to the end of the stream) after this function has returned: it keeps
  // copies of what it needs.
  server_->serve([content, cuts, flush](FakePeer& peer) {
    peer.accept_greeting();
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    const std::string reply =
        success_line(request_id(*request), R"(,"content":")" + content + "\"");
    const std::vector<std::size_t> at = cuts(reply.size());
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
      peer.write(std::string_view(reply).substr(at[i], at[i + 1] - at[i]));
      if (flush) {
        ASSERT_TRUE(peer.flush()) << "the client stopped reading at byte " << at[i + 1];
      }
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), content);
}

TEST_F(ChannelTest, ReplySplitOverManyWritesArrivesWhole) {
  // Long enough to need many reads; a two-byte character straddles every write boundary.
  std::string content;
  while (content.size() < (1u << 20)) content += "abcdefghijklmnopqrstuvwxyz0123456789 \xc3\xa9 ";
  expect_reply_in_pieces(
      content,
      [](std::size_t size) {
        std::vector<std::size_t> at;
        for (std::size_t next = 0; next < size; next += 4095) at.push_back(next);
        at.push_back(size);
        return at;
      },
      false);
}

// The cuts fall where a reader could go wrong: inside the first member, around the read size,
// and just before the closing brace and the line feed; the reply is longer than the read buffer
// and than the pipe's own buffer.
TEST_F(ChannelTest, ReplyCutWhereAReaderCouldGoWrongIsReassembled) {
  expect_reply_in_pieces(
      std::string(100000, 'x'),
      [](std::size_t size) {
        return std::vector<std::size_t>{0, 1, 9, 8191, 8192, 8193, 65536, size - 2, size - 1, size};
      },
      true);
}

TEST_F(ChannelTest, RepliesMergedIntoOneWriteAreEachDelivered) {
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    std::string both;
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      const uint64_t id = request_id(*request);
      both += success_line(id, R"(,"content":"for )" + std::to_string(id) + "\"");
    }
    peer.write(both);
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  std::string first;
  std::string second;
  std::thread a([&] { first = content_of(client.send(ScreenRead{1, false})); });
  std::thread b([&] { second = content_of(client.send(ScreenRead{2, false})); });
  a.join();
  b.join();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first == "for 2" || first == "for 3") << first;
  EXPECT_TRUE(second == "for 2" || second == "for 3") << second;
}

TEST_F(ChannelTest, ErrorRepliesCarryTheirTextOrNothing) {
  struct Case {
    const char* members;
    const char* message;
  };
  const Case cases[] = {
      {R"("status":"error")", ""},
      {R"("status":"error","error":"no such terminal")", "no such terminal"},
      {R"("status":"error","error":"","content":"ignored")", ""},
      {R"("error":"ignored","status":"success","content":"fine")", nullptr},
  };
  server_->serve([&cases](FakePeer& peer) {
    peer.accept_greeting();
    for (const Case& each : cases) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      peer.write(R"({"req_id":)" + std::to_string(request_id(*request)) + "," + each.members +
                 "}\n");
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.members);
    Expected<CommandResult> result = client.send(ScreenRead{1, false});
    if (each.message == nullptr) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->content, "fine");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), each.message);
    }
  }
}

struct GreetingCase {
  const char* name;
  const char* answer;  // nullptr: the orchestrator hangs up instead
  const char* message;
};

class GreetingTest : public ChannelTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingTest, FailedGreetingFailsConnect) {
  const GreetingCase& greeting = GetParam();
  server_->serve([&greeting](FakePeer& peer) {
    EXPECT_EQ(peer.read_line(), kGreeting);
    if (greeting.answer == nullptr) {
      peer.close();
      return;
    }
    peer.write(greeting.answer);
    // The new client is dropped with its runtime: the connection closes.
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  Expected<OrchestratorClient> connected = OrchestratorClient::connect(*runtime_);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), greeting.message);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GreetingTest,
    ::testing::Values(
        GreetingCase{"error_with_text",
                     "{\"req_id\":1,\"status\":\"error\",\"error\":\"too old\"}\n", "too old"},
        GreetingCase{"error_without_text", "{\"req_id\":1,\"status\":\"error\"}\n", ""},
        GreetingCase{"hang_up", nullptr, "channel closed"},
        GreetingCase{"undecodable_answer", "{\"req_id\":1}\n",
                     "invalid reply from orchestrator: missing field `status`"}),
    [](const auto& each) { return std::string(each.param.name); });

TEST_F(ChannelTest, LastReplyWithoutLineFeedBeforeEndOfStreamIsDelivered) {
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    std::string reply = success_line(request_id(*request), R"(,"content":"last")");
    reply.pop_back();
    peer.write(reply);
    // Where the read after the close fails as a broken pipe rather than at end of file, the
    // unfinished line must still count.
    EXPECT_TRUE(peer.flush());
    peer.close();
  });
  OrchestratorClient& client = connect();
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "last");
  // The reader has ended: no later call can hang.
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
}

TEST_F(ChannelTest, HangUpFailsEveryWaitingAndEveryLaterCall) {
  constexpr int kCallers = 3;
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(peer.read_line());
    peer.close();
  });
  OrchestratorClient& client = connect();
  std::vector<std::string> outcomes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { outcomes[i] = content_of(client.send(ScreenRead{1, false})); });
  }
  for (auto& caller : callers) caller.join();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "error: channel closed");
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
}

// Nobody reads the pipe between calls: what came meanwhile, the hang-up included, is found by
// the next call.
TEST_F(ChannelTest, HangUpWhileNoCallWaitsFailsTheNextCall) {
  std::atomic<bool> gone{false};
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    peer.write(R"({"type":"TerminalOutput","payload":{"id":1,"content":"x"}})"
               "\n");
    peer.close();
    gone = true;
  });
  OrchestratorClient& client = connect();
  ASSERT_TRUE(testing::wait_until([&] { return gone.load(); }));
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
}

TEST_F(ChannelTest, InvalidUtf8EndsTheConnection) {
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    peer.write(success_line(request_id(*request), ",\"content\":\"\xff\""));
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
}

TEST_F(ChannelTest, UndecodableReplyFailsOnlyTheCallerItNames) {
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      ids.push_back(request_id(*request));
    }
    peer.write(R"({"req_id":)" + std::to_string(ids[0]) +
               R"(,"content":"no status"})"
               "\n" +
               success_line(ids[1], R"(,"content":"fine")"));
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  // The broken reply goes to whichever request the server read first.
  std::vector<std::string> outcomes(2);
  std::thread first([&] { outcomes[0] = content_of(client.send(ScreenRead{1, false})); });
  outcomes[1] = content_of(client.send(ScreenRead{2, false}));
  first.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[0], "error: invalid reply from orchestrator: missing field `status`");
  EXPECT_EQ(outcomes[1], "fine");
}

// A reply that names its request but does not decode fails that call with the reason; the
// connection goes on working.
TEST_F(ChannelTest, BrokenReplyFailsItsCallWithTheReason) {
  struct Case {
    const char* members;  // after the reply's "req_id"
    const char* reason;
  };
  const Case cases[] = {
      {R"(,"status":"ok"})", "unknown variant `ok`, expected `success` or `error`"},
      {R"(,"status":"success","content":"\ud800"})", "The surrogate pair in string is invalid"},
      {R"(,"status":"success"} trailing)", "unexpected text after the JSON value"},
      {R"(,"content":"no status"})", "missing field `status`"},
  };
  server_->serve([&cases](FakePeer& peer) {
    peer.accept_greeting();
    for (const Case& each : cases) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      peer.write(R"({"req_id":)" + std::to_string(request_id(*request)) + each.members + "\n");
    }
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    peer.write(success_line(request_id(*request), R"(,"content":"next")"));
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.members);
    const std::string outcome = content_of(client.send(ScreenRead{1, false}));
    EXPECT_EQ(
        outcome.rfind(std::string("error: invalid reply from orchestrator: ") + each.reason, 0), 0u)
        << outcome;
  }
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "next");
}

TEST_F(ChannelTest, MoreCallersThanTheQueueHoldsAllGetTheirReplies) {
  // Large requests fill the socket while the server is not reading, so the writer stalls, the
  // queue fills up and further callers block until the server reads again.
  constexpr uint32_t kCallers = 3 * 32 / 2;
  const std::string text(64 * 1024, 'w');
  std::atomic<uint32_t> calling{0};
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    ASSERT_TRUE(testing::wait_until([&] { return calling.load() == kCallers; }));
    for (uint32_t i = 0; i < kCallers; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      ASSERT_NE(request->find(text), std::string::npos) << request->substr(0, 80);
      const std::string terminal = testing::terminal_of(*request);
      peer.write(success_line(request_id(*request), R"(,"content":")" + terminal + "\""));
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  std::vector<std::string> contents(kCallers);
  std::vector<std::thread> callers;
  for (uint32_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++calling;
      contents[i] = content_of(client.send(ScreenWrite{i, text}));
    });
  }
  for (auto& caller : callers) caller.join();
  for (uint32_t i = 0; i < kCallers; ++i) EXPECT_EQ(contents[i], std::to_string(i));
}

// An orchestrator that answers one request at a time and blocks while its reply does not fit
// into the pipe: the replies must be read even while callers wait for room in the full queue.
TEST_F(ChannelTest, BlockingOrchestratorWithAFullQueueStillGetsItsRepliesRead) {
  constexpr uint32_t kCallers = 2 * 32;
  const std::string text(64 * 1024, 'w');
  const std::string big(256 * 1024, 'r');
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    for (uint32_t i = 0; i < kCallers; ++i) {
      const std::optional<std::string> request = peer.read_line();
      ASSERT_TRUE(request);
      const std::string terminal = testing::terminal_of(*request);
      peer.write(
          success_line(request_id(*request), R"(,"content":")" + terminal + " " + big + "\""));
    }
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  std::vector<std::string> contents(kCallers);
  std::vector<std::thread> callers;
  for (uint32_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { contents[i] = content_of(client.send(ScreenWrite{i, text})); });
  }
  for (auto& caller : callers) caller.join();
  for (uint32_t i = 0; i < kCallers; ++i) EXPECT_EQ(contents[i], std::to_string(i) + " " + big);
}

// The orchestrator writes more than the pipe holds before it reads on, while the one caller
// writes a request larger than the pipe holds: the caller must read while it waits for room.
TEST_F(ChannelTest, OrchestratorWritingBeforeItReadsStillGetsALargeRequest) {
  const std::string text(1 << 20, 'w');
  const std::string output(64 * 1024, 'o');
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    for (int i = 0; i < 16; ++i) {
      peer.write(R"({"type":"TerminalOutput","payload":{"id":1,"content":")" + output + "\"}}\n");
    }
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    EXPECT_NE(request->find(text), std::string::npos);
    peer.write(success_line(request_id(*request), R"(,"content":"done")"));
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  EXPECT_EQ(content_of(client.send(ScreenWrite{1, text})), "done");
}

TEST_F(ChannelTest, ManyThreadsManyCallsStayMatched) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 300;
  server_->serve([](FakePeer& peer) {
    peer.accept_greeting();
    testing::answer_with_terminals(peer, kThreads * kCallsEach);
    EXPECT_TRUE(peer.wait_for_end_of_stream());
  });
  OrchestratorClient& client = connect();
  EXPECT_EQ(testing::mismatched_calls(kThreads, kCallsEach,
                                      [&](uint32_t terminal) {
                                        return client.send(ScreenRead{terminal, false});
                                      }),
            0);
}

#ifdef _WIN32
// Where the runtime's tasks carry the connection, the runtime may go first.
TEST_F(ChannelTest, DestroyingTheRuntimeFailsWaitersAndLaterCallsAndClosesThePipe) {
  std::atomic<bool> request_seen{false};
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    ASSERT_TRUE(peer.read_line());
    request_seen = true;
    EXPECT_TRUE(peer.wait_for_end_of_stream());  // never answered; the runtime goes first
  });
  OrchestratorClient& client = connect();
  std::string outcome;
  std::thread caller([&] { outcome = content_of(client.send(ScreenRead{1, false})); });
  ASSERT_TRUE(testing::wait_until([&] { return request_seen.load(); }));
  runtime_.reset();
  caller.join();
  EXPECT_EQ(outcome, "error: channel closed");
  // The client outlives its runtime and must not touch it any more.
  EXPECT_EQ(content_of(client.send(ScreenRead{1, false})), "error: channel closed");
  server_->join();  // it saw the end of stream
}
#endif

// Freeing is the orchestrator's only notice that a client has gone; the client object stops
// its runtime first, with a read still pending and the orchestrator still there.
class FreeingTheClient : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FreeingTheClient, ClosesThePipe) {
  const bool runtime_first = GetParam();
  std::atomic<bool> ended{false};
  server_->serve([&](FakePeer& peer) {
    peer.accept_greeting();
    ended = peer.wait_for_end_of_stream();
  });
  connect();
  if (runtime_first) {
    runtime_.reset();
    client_.reset();
  } else {
    client_.reset();
    runtime_.reset();
  }
  server_->join();
  EXPECT_TRUE(ended.load());
}

INSTANTIATE_TEST_SUITE_P(Orders, FreeingTheClient, ::testing::Bool(), [](const auto& each) {
  return std::string(each.param ? "RuntimeFirst" : "ClientFirst");
});

}  // namespace
}  // namespace kelto::client
