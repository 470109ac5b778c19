// Records this program's CreateFileW and CreateProcessW calls while it lives, through import
// hooks, with their exact arguments and outcome. Calls from any thread are seen (the hook
// rewrites the program's one import table), so a connect running on the runtime's threads is
// recorded too. One recorder at a time.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "import_hook.h"

namespace kelto::wintest {

struct CreateFileCall {
  std::wstring name;
  DWORD access;
  DWORD share;
  bool security_attributes;
  bool inheritable;  // security attributes given with bInheritHandle set
  DWORD disposition;
  DWORD flags;
  bool template_file;
  HANDLE result;
};

struct CreateProcessCall {
  bool application_given;
  std::wstring application;
  std::wstring command_line;
  BOOL inherit_handles;
  DWORD creation_flags;
  bool current_directory_given;
  STARTUPINFOW startup;
  bool stdin_inheritable;  // as the handle stood during the call
  PROCESS_INFORMATION process;
  BOOL succeeded;
};

class SystemCallRecorder {
 public:
  // `refuse_open` picks CreateFileW calls (by name) that fail with ERROR_ACCESS_DENIED instead
  // of running; they are recorded with INVALID_HANDLE_VALUE.
  explicit SystemCallRecorder(std::function<bool(const std::wstring&)> refuse_open = nullptr);
  ~SystemCallRecorder();
  SystemCallRecorder(const SystemCallRecorder&) = delete;
  SystemCallRecorder& operator=(const SystemCallRecorder&) = delete;

  bool installed() const { return create_file_->installed() && create_process_->installed(); }

  std::vector<CreateFileCall> create_file_calls() const;
  std::vector<CreateProcessCall> create_process_calls() const;
  // How many CreateFileW calls named `name`.
  size_t opens_of(const std::wstring& name) const;

 private:
  static HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security_attributes, DWORD disposition,
                                   DWORD flags, HANDLE template_file);
  static BOOL WINAPI create_process(LPCWSTR application, LPWSTR command_line,
                                    LPSECURITY_ATTRIBUTES process_attributes,
                                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                                    DWORD creation_flags, LPVOID environment,
                                    LPCWSTR current_directory, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION process);

  std::function<bool(const std::wstring&)> refuse_open_;
  mutable std::mutex mutex_;
  std::vector<CreateFileCall> create_file_calls_;
  std::vector<CreateProcessCall> create_process_calls_;
  // Installed once the recorder is ready to record, removed before it stops.
  std::optional<ImportHook> create_file_;
  std::optional<ImportHook> create_process_;
};

}  // namespace kelto::wintest
