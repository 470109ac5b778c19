/*
 * Runs one named pipe instance with overlapped operations made to look synchronous: accept, read
 * and write each start an operation and hand it to finish, which waits, cancels on timeout and
 * collects the result. They share one event, so only one operation may be in flight at a time.
 * Received bytes gather in input_, from which read_line cuts lines. Call listen first; until it
 * succeeds the other steps return failure.
 */
#include "test_pipe_server.h"

#include <array>

namespace kelto::wintest {

DWORD TestPipeServer::listen() {
  close();
  // Manual reset, so the signal outlasts the wait in finish; each operation resets the event
  // before it starts.
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event_ == nullptr) return GetLastError();
  constexpr DWORD kBufferSize = 64 * 1024;
  pipe_ = CreateNamedPipeW(
      kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kBufferSize, kBufferSize, 0, nullptr);
  return pipe_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// `started` is the result of the call that began the operation, and the last error must still be
// that call's. An operation that completed at once goes straight to GetOverlappedResult for its
// byte count. One that completes just before the cancellation still counts as a success.
bool TestPipeServer::finish(BOOL started, OVERLAPPED& overlapped, std::chrono::milliseconds timeout,
                            DWORD& transferred) {
  if (!started) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(event_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &overlapped);
    }
  }
  // Waits for the operation, or for its cancellation, to settle: the OVERLAPPED must outlive it.
  return GetOverlappedResult(pipe_, &overlapped, &transferred, TRUE) != FALSE;
}

bool TestPipeServer::accept(std::chrono::milliseconds timeout) {
  if (!listening()) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  ResetEvent(event_);
  if (ConnectNamedPipe(pipe_, &overlapped)) return true;
  // The client opened the pipe between its creation and this call. That is a success, but finish
  // would take it for a failure, since the error is not ERROR_IO_PENDING.
  if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
  DWORD ignored = 0;
  return finish(FALSE, overlapped, timeout, ignored);
}

bool TestPipeServer::read_more(std::chrono::milliseconds timeout) {
  std::array<char, 4096> buffer;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  ResetEvent(event_);
  DWORD transferred = 0;
  BOOL started = ReadFile(pipe_, buffer.data(), buffer.size(), nullptr, &overlapped);
  if (!finish(started, overlapped, timeout, transferred)) return false;
  input_.append(buffer.data(), transferred);
  return true;
}

std::optional<std::string> TestPipeServer::read_line(std::chrono::milliseconds timeout) {
  if (!listening()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero timeout. With "ab\ncd" buffered, this returns "ab\n" and keeps "cd" for the
    // next call.
    if (auto end = input_.find('\n'); end != std::string::npos) {
      std::string line = input_.substr(0, end + 1);
      input_.erase(0, end + 1);
      return line;
    }
    // The deadline covers the whole line, not each read: if the first piece takes 4000 of 10000
    // ms, the next read gets 6000.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(left)) return std::nullopt;
  }
}

bool TestPipeServer::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!listening()) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  ResetEvent(event_);
  DWORD transferred = 0;
  BOOL started =
      WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
  // A partial write counts as a failure.
  return finish(started, overlapped, timeout, transferred) && transferred == bytes.size();
}

bool TestPipeServer::flush() {
  return listening() && FlushFileBuffers(pipe_) != FALSE;
}

bool TestPipeServer::wait_for_client_to_close(std::chrono::milliseconds timeout) {
  if (!listening()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drops unread lines as well, so pending_input is empty afterwards.
    input_.clear();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_more(left)) {
      // A client that goes away makes the read fail with a broken pipe, or end of file.
      DWORD error = GetLastError();
      // A read cancelled on timeout leaves ERROR_OPERATION_ABORTED, which matches none of these
      // and gives false.
      return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
             error == ERROR_PIPE_NOT_CONNECTED;
    }
  }
}

void TestPipeServer::close() {
  // There is no DisconnectNamedPipe before this, as that would throw away data the client has not
  // read. Resetting both members makes a second close harmless.
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  if (event_ != nullptr) CloseHandle(event_);
  pipe_ = INVALID_HANDLE_VALUE;
  event_ = nullptr;
  input_.clear();
}

}  // namespace kelto::wintest
