// Finding and starting the orchestrator on Windows.
// Asio first: it includes the Windows headers in the order Winsock needs.
#include "client/pipe.h"

#include <windows.h>

#include <string>

namespace kelto::client {
namespace {

// Searched in this order, relative to the current directory.
constexpr const wchar_t* kCandidates[] = {
    L"kelto.exe",
    L"target/debug/kelto.exe",
    L"target/release/kelto.exe",
    L"../target/debug/kelto.exe",
    L"../target/release/kelto.exe",
    L"kelto/target/debug/kelto.exe",
    L"kelto/target/release/kelto.exe",
};

// Any metadata at all counts, links followed and directories included.
bool exists(const wchar_t* path) {
  return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Closes a handle when it goes out of scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void start(const wchar_t* candidate) {
  std::wstring command_line = L"\"";
  command_line += candidate;
  command_line += L"\" --headless --no-takeover";

  // The child's output and error: an inheritable handle to the null device.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = null_device.get();
  startup.hStdError = null_device.get();

  // The program is named as well as quoted in the command line: a name without a directory part
  // then means the file in the current directory, the same file the existence test found,
  // rather than whatever the launcher's search order would pick.
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(candidate, command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

}  // namespace

void discover_and_start() {
  try {
    for (const wchar_t* candidate : kCandidates) {
      if (!exists(candidate)) continue;
      start(candidate);
      return;
    }
  } catch (...) {
    // Every failure of discovery is discarded; connect goes on trying the pipe.
  }
}

}  // namespace kelto::client
