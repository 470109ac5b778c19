// What the client's channel tests need of an orchestrator stand-in, on every platform: the
// orchestrator's end of one connection, which a test script plays byte by byte, and a stand-in
// that serves the next connection with such a script. posix/ (fake_orchestrator.h, a Unix socket)
// and the Windows tests (a named pipe) each provide one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/reply_slot.h"

namespace kelto::client::testing {

inline constexpr std::string_view kGreeting =
    R"({"req_id":1,"type":"Hello","payload":{"client_version":"kelto-client"}})";
inline constexpr std::chrono::milliseconds kPeerTimeout{10000};

// `{"req_id":<id>,"status":"success","duration_ms":0<members>}` and a line feed; `members`
// starts with a comma when given.
std::string success_line(uint64_t id, std::string_view members = "");

// The "req_id" a request line starts with.
uint64_t request_id(std::string_view line);

// The terminal a request names ("id"), as written; empty when it names none.
std::string terminal_of(std::string_view request);

class FakePeer;

// Reads `count` requests and answers each with the terminal it names as its content.
void answer_with_terminals(FakePeer& peer, int count);

// Makes `calls_each` calls on each of `threads` threads, each naming a terminal of its own, and
// returns how many did not get that terminal back as their content.
int mismatched_calls(int threads, int calls_each,
                     const std::function<Outcome(uint32_t terminal)>& call);

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kPeerTimeout);

class FakePeer {
 public:
  FakePeer() = default;
  virtual ~FakePeer() = default;
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // The next line the client wrote, without its line feed; nullopt at end of stream or when
  // nothing complete arrives within `timeout`.
  virtual std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = kPeerTimeout) = 0;
  // True when the client closes its end within `timeout` (unread lines are skipped).
  virtual bool wait_for_end_of_stream(std::chrono::milliseconds timeout = kPeerTimeout) = 0;
  // A client that has gone shows on the client's side.
  virtual void write(std::string_view bytes) = 0;
  // True once the client has read everything written so far.
  virtual bool flush() = 0;
  // Closes this end; the client can still read what was written before.
  virtual void close() = 0;

  // Reads the greeting, checks that its bytes are exact, and answers it with success.
  void accept_greeting();
};

class FakeOrchestrator {
 public:
  FakeOrchestrator() = default;
  virtual ~FakeOrchestrator() = default;
  FakeOrchestrator(const FakeOrchestrator&) = delete;
  FakeOrchestrator& operator=(const FakeOrchestrator&) = delete;

  // Accepts the next connection on a thread of its own and runs `script` on it.
  virtual void serve(std::function<void(FakePeer&)> script) = 0;
  // Waits for the script to finish.
  virtual void join() = 0;
};

// A stand-in already listening where a client of this test process connects, in a place of the
// test's own where discovery finds nothing to start.
std::unique_ptr<FakeOrchestrator> listening_fake_orchestrator();

}  // namespace kelto::client::testing
