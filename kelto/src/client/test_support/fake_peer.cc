#include "client/test_support/fake_peer.h"

#include <thread>

#include <gtest/gtest.h>

namespace kelto::client::testing {

std::string success_line(uint64_t id, std::string_view members) {
  return R"({"req_id":)" + std::to_string(id) + R"(,"status":"success","duration_ms":0)" +
         std::string(members) + "}\n";
}

uint64_t request_id(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"req_id":)";
  if (line.substr(0, kPrefix.size()) != kPrefix) return 0;
  uint64_t id = 0;
  for (char c : line.substr(kPrefix.size())) {
    if (c < '0' || c > '9') break;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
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
