/*
 * Puts static functions in place of the CreateFileW and CreateProcessW imports; they note a call's
 * arguments, forward it unless it is refused, and note the outcome. Static hooks have no object of
 * their own, so they reach the recorder through one file-wide pointer, which must be set for as
 * long as a hook is installed. The logs are shared by the calling threads and the test, so a mutex
 * guards them and the accessors hand out copies.
 */
#include "system_call_recorder.h"

#include <algorithm>
#include <utility>

namespace kelto::wintest {

namespace {

// Set before the hooks go in and cleared after they come out; the hooks dereference it without a
// null check.
SystemCallRecorder* active = nullptr;

}  // namespace

SystemCallRecorder::SystemCallRecorder(std::function<bool(const std::wstring&)> refuse_open)
    : refuse_open_(std::move(refuse_open)) {
  active = this;
  create_file_.emplace("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&create_file));
  create_process_.emplace("kernel32.dll", "CreateProcessW",
                          reinterpret_cast<void*>(&create_process));
}

SystemCallRecorder::~SystemCallRecorder() {
  // The hooks come out first, while `active` and the logs still exist for a call that arrives
  // meanwhile.
  create_process_.reset();
  create_file_.reset();
  active = nullptr;
}

std::vector<CreateFileCall> SystemCallRecorder::create_file_calls() const {
  std::lock_guard lock(mutex_);
  return create_file_calls_;
}

std::vector<CreateProcessCall> SystemCallRecorder::create_process_calls() const {
  std::lock_guard lock(mutex_);
  return create_process_calls_;
}

// Compares the name exactly as it was passed, case included; refused and failed opens count too.
size_t SystemCallRecorder::opens_of(const std::wstring& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(create_file_calls_.begin(), create_file_calls_.end(),
                    [&](const CreateFileCall& c) { return c.name == name; }));
}

HANDLE WINAPI SystemCallRecorder::create_file(LPCWSTR name, DWORD access, DWORD share,
                                              LPSECURITY_ATTRIBUTES security_attributes,
                                              DWORD disposition, DWORD flags,
                                              HANDLE template_file) {
  // Starts out as a refused call, with INVALID_HANDLE_VALUE, and keeps that result unless the real
  // function runs. Pointers are reduced to flags, since what they point at belongs to the caller.
  CreateFileCall call{name != nullptr ? name : L"",
                      access,
                      share,
                      security_attributes != nullptr,
                      security_attributes != nullptr && security_attributes->bInheritHandle,
                      disposition,
                      flags,
                      template_file != nullptr,
                      INVALID_HANDLE_VALUE};
  DWORD error = ERROR_ACCESS_DENIED;
  if (!active->refuse_open_ || !active->refuse_open_(call.name)) {
    call.result = active->create_file_->original<decltype(CreateFileW)>()(
        name, access, share, security_attributes, disposition, flags, template_file);
    // Read at once: the locking and the append below could change the last error, which is put
    // back before returning.
    error = GetLastError();
  }
  {
    // Locked for the append alone, so other threads can be inside the real call meanwhile and the
    // log follows the order of completion.
    std::lock_guard lock(active->mutex_);
    active->create_file_calls_.push_back(call);
  }
  SetLastError(error);
  return call.result;
}

BOOL WINAPI SystemCallRecorder::create_process(LPCWSTR application, LPWSTR command_line,
                                               LPSECURITY_ATTRIBUTES process_attributes,
                                               LPSECURITY_ATTRIBUTES thread_attributes,
                                               BOOL inherit_handles, DWORD creation_flags,
                                               LPVOID environment, LPCWSTR current_directory,
                                               LPSTARTUPINFOW startup,
                                               LPPROCESS_INFORMATION process) {
  CreateProcessCall call{};
  call.application_given = application != nullptr;
  call.application = application != nullptr ? application : L"";
  // Copied before the call, because CreateProcessW may write into the command line buffer.
  call.command_line = command_line != nullptr ? command_line : L"";
  call.inherit_handles = inherit_handles;
  call.creation_flags = creation_flags;
  call.current_directory_given = current_directory != nullptr;
  call.startup = *startup;
  DWORD handle_flags = 0;
  // Sampled before forwarding. GetHandleInformation fails on an invalid handle, which then counts
  // as not inheritable.
  call.stdin_inheritable = GetHandleInformation(startup->hStdInput, &handle_flags) &&
                           (handle_flags & HANDLE_FLAG_INHERIT);
  call.succeeded = active->create_process_->original<decltype(CreateProcessW)>()(
      application, command_line, process_attributes, thread_attributes, inherit_handles,
      creation_flags, environment, current_directory, startup, process);
  const DWORD error = GetLastError();
  // The handles are copied as values, not duplicated: they stay the caller's and may be closed by
  // the time a test reads the log.
  call.process = *process;
  {
    std::lock_guard lock(active->mutex_);
    active->create_process_calls_.push_back(call);
  }
  SetLastError(error);
  return call.succeeded;
}

}  // namespace kelto::wintest
