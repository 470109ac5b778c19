// Opening the client end of the pipe: the exact CreateFileW call, and the handle attached to the
// I/O service for overlapped reads and writes.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/pipe.h"
#include "import_hook.h"
#include "system_call_recorder.h"
#include "test_pipe_server.h"

namespace kelto::wintest {
namespace {

using namespace std::chrono_literals;

int set_state_calls = 0;

BOOL WINAPI counting_set_state(HANDLE, LPDWORD, LPDWORD, LPDWORD) {
  ++set_state_calls;
  return TRUE;
}

// Counts pipe mode changes of this program while it lives.
class SetStateCounter {
 public:
  SetStateCounter()
      : hook_("kernel32.dll", "SetNamedPipeHandleState",
              reinterpret_cast<void*>(&counting_set_state)) {
    set_state_calls = 0;
  }

 private:
  ImportHook hook_;  // not imported at all is fine: then nothing calls it
};

TEST(OpenPipe, OpensTheClientEndWithTheExactCallAndDoesOverlappedIo) {
  TestPipeServer server;
  ASSERT_EQ(server.listen(), 0u);
  asio::io_context context;
  std::optional<client::PipeStream> stream;
  std::vector<CreateFileCall> create_file_calls;
  {
    SystemCallRecorder recorder;
    SetStateCounter set_state_counter;
    ASSERT_TRUE(recorder.installed()) << "CreateFileW is not imported by this program";
    stream = client::open_pipe(context);
    create_file_calls = recorder.create_file_calls();
  }
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->is_open());
  ASSERT_EQ(create_file_calls.size(), 1u);
  const CreateFileCall& call = create_file_calls.front();
  EXPECT_EQ(call.name, L"\\\\.\\pipe\\keltohub-skill");
  EXPECT_EQ(call.access, 0xC0000000u);  // GENERIC_READ | GENERIC_WRITE
  EXPECT_EQ(call.share, 0u);
  EXPECT_FALSE(call.security_attributes);
  EXPECT_EQ(call.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(call.flags, 0x40110000u);  // overlapped, with identification-level security
  EXPECT_EQ(call.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                           SECURITY_IDENTIFICATION));
  EXPECT_FALSE(call.template_file);
  EXPECT_EQ(set_state_calls, 0) << "the pipe's read mode was changed";

  // Both directions through the I/O service's completion port.
  ASSERT_TRUE(server.accept());
  asio::error_code write_error = asio::error::would_block;
  asio::async_write(*stream, asio::buffer(std::string_view("ping\n")),
                    [&](asio::error_code error, size_t) { write_error = error; });
  context.run_for(10s);
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_EQ(server.read_line(), "ping\n");

  ASSERT_TRUE(server.write("pong\n"));
  std::string received;
  asio::error_code read_error = asio::error::would_block;
  asio::async_read_until(*stream, asio::dynamic_buffer(received), '\n',
                         [&](asio::error_code error, size_t) { read_error = error; });
  context.restart();
  context.run_for(10s);
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(received, "pong\n");
}

struct FailedOpenCase {
  const char* name;
  bool server;          // a server instance exists
  bool taken_by_other;  // its only instance already serves another client
};

void PrintTo(const FailedOpenCase& param, std::ostream* out) {
  *out << param.name;
}

class FailedOpen : public ::testing::TestWithParam<FailedOpenCase> {};

// A pipe that is missing or busy is one failed attempt: no stream, and no waiting for it.
TEST_P(FailedOpen, GivesNoStreamAtOnce) {
  TestPipeServer server;
  HANDLE other_client = INVALID_HANDLE_VALUE;
  if (GetParam().server) {
    ASSERT_EQ(server.listen(), 0u);
  }
  if (GetParam().taken_by_other) {
    other_client =
        CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other_client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(server.accept());
  }
  asio::io_context context;
  const auto begin = std::chrono::steady_clock::now();
  auto stream = client::open_pipe(context);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  EXPECT_FALSE(stream.has_value());
  if (other_client != INVALID_HANDLE_VALUE) CloseHandle(other_client);
}

INSTANTIATE_TEST_SUITE_P(OpenPipe, FailedOpen,
                         ::testing::Values(FailedOpenCase{"NoServer", false, false},
                                           FailedOpenCase{"BusyWithAnotherClient", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelto::wintest
