// The orchestrator's named pipe on Windows, opened for overlapped I/O through the runtime.
// Asio first: it includes the Windows headers in the order Winsock needs.
#include "client/pipe.h"

#include <windows.h>

namespace kelto::client {

std::optional<PipeStream> open_pipe(asio::io_context& context) {
  // Read and write, no sharing, no inheritance, an existing pipe only; overlapped, and the
  // server may identify the client but not impersonate it.
  HANDLE handle = ::CreateFileW(
      L"\\\\.\\pipe\\keltohub-skill", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;

  PipeStream stream(context);
  asio::error_code error;
  stream.assign(handle, error);
  if (error) {
    ::CloseHandle(handle);
    return std::nullopt;
  }
  return stream;
}

// Overlapped pipe writes and reads go through the writer and reader tasks only.
int detach_for_callers(PipeStream&) {
  return -1;
}

void close_handle(int) {}

asio::awaitable<void> wait_writable(asio::any_io_executor, int) {
  co_return;
}

std::size_t write_without_blocking(int, std::string_view) {
  return 0;
}

std::size_t read_blocking(int, asio::mutable_buffer) {
  return 0;
}

void interrupt_reads(int) {}

std::optional<std::string> pipe_unavailable_reason() {
  return std::nullopt;  // the pipe's name is fixed: every attempt may succeed
}

}  // namespace kelto::client
