/*
 * Builds reply lines and picks fields out of requests by plain text search, without a JSON parser,
 * so it depends on the client's exact spacing and member order. One side echoes the terminal each
 * request names, the other calls from many threads and compares, which together reveal a reply
 * handed to the wrong caller.
 */
#include "client/test_support/fake_peer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::client::testing {

std::string success_line(uint64_t id, std::string_view members) {
  return R"({"req_id":)" + std::to_string(id) + R"(,"status":"success","duration_ms":0)" +
         std::string(members) + "}\n";
}

uint64_t request_id(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"req_id":)";
  // Zero stands for a line that doesn't start with the expected member.
  if (line.substr(0, kPrefix.size()) != kPrefix) return 0;
  uint64_t id = 0;
  for (char c : line.substr(kPrefix.size())) {
    if (c < '0' || c > '9') break;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

std::string terminal_of(std::string_view request) {
  const auto at = request.find(R"("id":)");
  if (at == std::string_view::npos) return {};
  // Skips the five characters of "id": and copies up to the next comma, so "id":7,"x" gives 7.
  // Without a comma the count is huge and substr stops at the end of the request. The search can't
  // match "req_id", as the quote must stand right before id.
  return std::string(request.substr(at + 5, request.find(',', at) - at - 5));
}

void answer_with_terminals(FakePeer& peer, int count) {
  for (int i = 0; i < count; ++i) {
    const std::optional<std::string> request = peer.read_line();
    ASSERT_TRUE(request);
    peer.write(
        success_line(request_id(*request), R"(,"content":")" + terminal_of(*request) + "\""));
  }
}

int mismatched_calls(int threads, int calls_each,
                     const std::function<Outcome(uint32_t terminal)>& call) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < calls_each; ++i) {
        // Gives each thread its own range: with 200 calls each, thread 2 uses 400 to 599. As no
        // number repeats, a swapped reply can't pass as correct.
        const uint32_t terminal = static_cast<uint32_t>(t * calls_each + i);
        Outcome result = call(terminal);
        if (!result || result->content != std::to_string(terminal)) ++mismatches;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  return mismatches.load();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Looks once more, in case the condition came true since the last check.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakePeer::accept_greeting() {
  const std::optional<std::string> greeting = read_line();
  ASSERT_TRUE(greeting.has_value()) << "no greeting";
  EXPECT_EQ(*greeting, kGreeting);
  write(success_line(1));
}

}  // namespace kelto::client::testing
