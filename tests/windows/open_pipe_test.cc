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
#include "test_pipe_server.h"

namespace kelto::wintest {
namespace {

using namespace std::chrono_literals;

struct CreateFileCall {
  std::wstring name;
  DWORD access;
  DWORD share;
  bool security_attributes;
  DWORD disposition;
  DWORD flags;
  bool template_file;
};

std::vector<CreateFileCall> create_file_calls;
ImportHook* create_file_hook = nullptr;
int set_state_calls = 0;

HANDLE WINAPI recording_create_file(LPCWSTR name, DWORD access, DWORD share,
                                    LPSECURITY_ATTRIBUTES security_attributes, DWORD disposition,
                                    DWORD flags, HANDLE template_file) {
  create_file_calls.push_back({name, access, share, security_attributes != nullptr, disposition,
                               flags, template_file != nullptr});
  return create_file_hook->original<decltype(CreateFileW)>()(
      name, access, share, security_attributes, disposition, flags, template_file);
}

BOOL WINAPI counting_set_state(HANDLE, LPDWORD, LPDWORD, LPDWORD) {
  ++set_state_calls;
  return TRUE;
}

// Records the CreateFileW calls and counts pipe mode changes of this program while it lives.
class PipeCallRecorder {
 public:
  PipeCallRecorder()
      : create_file_("kernel32.dll", "CreateFileW",
                     reinterpret_cast<void*>(&recording_create_file)),
        set_state_("kernel32.dll", "SetNamedPipeHandleState",
                   reinterpret_cast<void*>(&counting_set_state)) {
    create_file_calls.clear();
    set_state_calls = 0;
    create_file_hook = &create_file_;
  }
  ~PipeCallRecorder() { create_file_hook = nullptr; }
  bool installed() const { return create_file_.installed(); }

 private:
  ImportHook create_file_;
  ImportHook set_state_;  // not imported at all is fine: then nothing calls it
};

TEST(OpenPipe, OpensTheClientEndWithTheExactCallAndDoesOverlappedIo) {
  TestPipeServer server;
  ASSERT_EQ(server.listen(), 0u);
  asio::io_context context;
  std::optional<client::PipeStream> stream;
  {
    PipeCallRecorder recorder;
    ASSERT_TRUE(recorder.installed()) << "CreateFileW is not imported by this program";
    stream = client::open_pipe(context);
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
