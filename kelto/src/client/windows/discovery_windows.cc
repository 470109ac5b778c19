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

// Closes a handle when it goes out of scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Whatever opens counts, a folder included. Opening follows links, so a link that leads
// nowhere is no candidate (its own attributes would say it is there).
bool exists(const wchar_t* path) {
  OwnedHandle file(::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid();
}

// The caller's standard input as an inheritable copy (the caller's own handle need not be
// inheritable); none when the caller has no valid one.
OwnedHandle inheritable_standard_input() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = nullptr;
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle(nullptr);
  }
  return OwnedHandle(copy);
}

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
  // Without it the child would start with no valid output: that counts as a failed start.
  if (!null_device.valid()) return;
  // Closed once the child has inherited it.
  OwnedHandle input = inheritable_standard_input();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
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
