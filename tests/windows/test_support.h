// Helpers shared by the Windows tests: temporary working directories, environment variables,
// waiting for a condition with a deadline, and counting the processes this test program starts.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kelto::wintest {

// A fresh empty directory under the system's temporary folder, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `directory` the process's working directory until destroyed.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& directory);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets an environment variable of this process (inherited by the processes it starts) and
// removes it when destroyed.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const wchar_t* name, const std::wstring& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const wchar_t* name_;
};

// Makes `handle` this process's standard input until destroyed; then closes it and puts the
// previous one back.
class ScopedStandardInput {
 public:
  explicit ScopedStandardInput(HANDLE handle);
  ~ScopedStandardInput();
  ScopedStandardInput(const ScopedStandardInput&) = delete;
  ScopedStandardInput& operator=(const ScopedStandardInput&) = delete;

 private:
  HANDLE handle_;
  HANDLE previous_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How many processes this test program and its children have started so far. Process creation
// is synchronous, so a count that has not moved after a call proves the call started nothing.
// The count may grow by more than one per started program, since Wine can add helper processes.
uint64_t processes_started();

// The stand-in orchestrator built next to the test program.
std::filesystem::path fake_kelto_executable();

// Copies the stand-in orchestrator to `where`, creating the folders on the way.
void place_fake_kelto(const std::filesystem::path& where);

// Creates a file at `where` with `text` in it, creating the folders on the way.
void place_file(const std::filesystem::path& where, const std::string& text);

// Makes `where` a symbolic link to the file `target` (which need not exist), creating the folders
// on the way. False when the system refuses (no privilege, or no support).
bool place_symbolic_link(const std::filesystem::path& where, const std::filesystem::path& target);

}  // namespace kelto::wintest
