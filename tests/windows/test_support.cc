/*
 * Implements the test helpers, most of which change state that the whole process shares: working
 * directory, standard input, environment and job membership. The scoped classes make the change in
 * the constructor and undo it in the destructor, so they should be nested and not overlap across
 * threads. The file helpers build the folders they need first and report trouble by exception,
 * except for the symbolic link, where a refusal is an expected answer.
 */
#include "test_support.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelto::wintest {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
  static std::atomic<unsigned> counter{0};
  fs::path base = fs::temp_directory_path();
  for (;;) {
    // The process id separates concurrent runs and the counter separates directories within one
    // run. If process 1234 finds kelto-test-1234-0 already there, create_directory returns false
    // and the loop tries kelto-test-1234-1; other errors throw and so end the loop.
    fs::path candidate = base / ("kelto-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++));
    if (fs::create_directory(candidate)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
}

TemporaryDirectory::~TemporaryDirectory() {
  // A program started from here may still be running and hold its file: remove what can be.
  std::error_code ignored;
  // Windows does not remove a directory that is some process's working directory, so a
  // ScopedCurrentDirectory pointing here has to be destroyed first.
  fs::remove_all(path_, ignored);
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const fs::path& directory)
    : previous_(fs::current_path()) {
  fs::current_path(directory);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
  std::error_code ignored;
  // The error code overload keeps a failure from throwing out of the destructor.
  fs::current_path(previous_, ignored);
}

ScopedStandardInput::ScopedStandardInput(HANDLE handle)
    : handle_(handle), previous_(GetStdHandle(STD_INPUT_HANDLE)) {
  SetStdHandle(STD_INPUT_HANDLE, handle_);
}

ScopedStandardInput::~ScopedStandardInput() {
  // Restored before the close, so that standard input does not name a closed handle. The object
  // owns `handle_`; INVALID_HANDLE_VALUE is accepted and not closed.
  SetStdHandle(STD_INPUT_HANDLE, previous_);
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Keeps the pointer, not a copy, so `name` must outlive the object. A value the variable had
// before is not brought back.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(const wchar_t* name, const std::wstring& value)
    : name_(name) {
  SetEnvironmentVariableW(name, value.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvironmentVariableW(name_, nullptr);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so the condition runs at least once, even with a zero timeout,
    // and once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first call creates the job, and processes started before it are not counted. Take one
// reading before the action under test and compare it with a later one; the total includes the
// test program itself.
uint64_t processes_started() {
  // Every process started after the assignment belongs to the job and is counted by it.
  static HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr || !AssignProcessToJobObject(created, GetCurrentProcess())) {
      throw std::runtime_error("cannot put the test program into a job object");
    }
    return created;
  }();
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    throw std::runtime_error("cannot query the job object");
  }
  return info.TotalProcesses;
}

fs::path fake_kelto_executable() {
  std::wstring self(MAX_PATH * 4, L'\0');
  // GetModuleFileNameW returns the length without the terminator, so this trims the buffer to the
  // path itself.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / KELTO_FAKE_KELTO_EXE;
}

void place_fake_kelto(const fs::path& where) {
  // A bare file name has an empty parent path, and there is no folder to create.
  if (where.has_parent_path()) fs::create_directories(where.parent_path());
  fs::copy_file(fake_kelto_executable(), where, fs::copy_options::overwrite_existing);
}

void place_file(const fs::path& where, const std::string& text) {
  if (where.has_parent_path()) fs::create_directories(where.parent_path());
  // Binary mode keeps line feeds as given; an existing file is replaced.
  std::ofstream(where, std::ios::binary) << text;
}

bool place_symbolic_link(const fs::path& where, const fs::path& target) {
  fs::create_directories(where.parent_path());
  // The standard library of this toolchain has no symbolic links on Windows.
  if (!CreateSymbolicLinkW(where.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  // Wine reports success and makes nothing: look for the entry itself, which a search of the
  // folder lists without following it.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(where.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  // An ordinary file or folder at `where` lacks this attribute and gives false.
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kelto::wintest
