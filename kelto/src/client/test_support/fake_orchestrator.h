// An orchestrator stand-in for the client's tests, living in the test process: it listens on
// the runtime directory's socket and lets a test script each connection byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kelto::client::testing {

inline constexpr std::string_view kGreeting =
    R"({"req_id":1,"type":"Hello","payload":{"client_version":"kelto-client"}})";

// `{"req_id":<id>,"status":"success","duration_ms":0<members>}` and a line feed; `members`
// starts with a comma when given.
std::string success_line(uint64_t id, std::string_view members = "");

// The "req_id" a request line starts with.
uint64_t request_id(std::string_view line);

// One accepted connection.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // The next line the client wrote, without its line feed; nullopt at end of stream or when
  // nothing complete arrives within `timeout`.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the client closes its end within `timeout` (unread lines are skipped).
  bool wait_for_end_of_stream(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void write(std::string_view bytes);
  void close();

  // Reads the greeting, checks that its bytes are exact, and answers it with success.
  void accept_greeting();

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

class FakeOrchestrator {
 public:
  // Listens on <runtime_dir>/keltohub-skill at once.
  explicit FakeOrchestrator(const std::string& runtime_dir);
  ~FakeOrchestrator();
  FakeOrchestrator(const FakeOrchestrator&) = delete;
  FakeOrchestrator& operator=(const FakeOrchestrator&) = delete;

  // Accepts the next connection on a thread of its own and runs `script` on it.
  void serve(std::function<void(FakePeer&)> script);
  // Waits for the script to finish.
  void join();

 private:
  int listener_ = -1;
  std::string path_;
  std::thread thread_;
};

}  // namespace kelto::client::testing
