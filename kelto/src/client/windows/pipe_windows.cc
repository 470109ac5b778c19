// The orchestrator's named pipe on Windows, opened for overlapped I/O through the runtime.
// Asio first: it includes the Windows headers in the order Winsock needs.
#include "client/pipe.h"

#include <windows.h>

#include <utility>

#include "client/task_transport.h"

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

// Overlapped pipe writes and reads go through the runtime: a writer and a reader task do them.
// The pipe's name is fixed, so every attempt may succeed: none is refused.
PipeAttempt open_transport(Runtime& runtime) {
  std::optional<PipeStream> stream = open_pipe(runtime.context());
  if (!stream) return PipeAttempt{};
  return PipeAttempt{TaskTransport::start(std::move(*stream)), std::nullopt};
}

}  // namespace kelto::client
