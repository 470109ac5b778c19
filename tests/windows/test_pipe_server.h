// The server end of the orchestrator's named pipe, for tests: one instance, overlapped I/O, and a
// deadline on every step so that a client that misbehaves fails the test instead of hanging it.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::wintest {

inline constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\keltohub-skill";
inline constexpr std::string_view kGreeting =
    "{\"req_id\":1,\"type\":\"Hello\",\"payload\":{\"client_version\":\"kelto-client\"}}\n";
inline constexpr std::chrono::milliseconds kStepTimeout{10000};

class TestPipeServer {
 public:
  TestPipeServer() = default;
  ~TestPipeServer() { close(); }
  TestPipeServer(const TestPipeServer&) = delete;
  TestPipeServer& operator=(const TestPipeServer&) = delete;

  // Creates the pipe as its only instance, so that a leftover server of an earlier test makes this
  // fail instead of sharing the name. Returns the Win32 error, 0 on success.
  DWORD listen();
  bool listening() const { return pipe_ != INVALID_HANDLE_VALUE; }

  // Waits for a client to open the pipe.
  bool accept(std::chrono::milliseconds timeout = kStepTimeout);

  // The next line the client wrote, line feed included; nullopt when the client went away or
  // nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kStepTimeout);

  // Bytes already received but not yet returned by read_line.
  const std::string& pending_input() const { return input_; }

  bool write(std::string_view bytes, std::chrono::milliseconds timeout = kStepTimeout);

  // Waits until the client has read everything written so far.
  bool flush();

  // Waits until the client closes its end; data it still writes is discarded.
  bool wait_for_client_to_close(std::chrono::milliseconds timeout = kStepTimeout);

  // Closes the server end without discarding unread data: the client can still read what was
  // written, then its reads fail.
  void close();

 private:
  // Completes one overlapped operation, cancelling it when the deadline passes.
  bool finish(BOOL started, OVERLAPPED& overlapped, std::chrono::milliseconds timeout,
              DWORD& transferred);
  // Reads once more into input_; false when the client went away or nothing came in time.
  bool read_more(std::chrono::milliseconds timeout);

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::string input_;
};

}  // namespace kelto::wintest
