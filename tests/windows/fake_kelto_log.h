// What the stand-in orchestrator (fake_kelto.exe, copied into a candidate place as kelto.exe)
// records about each of its runs, and how tests read the record back. The log is a text file of
// "<key>\t<value>" lines; each run starts with a "start" line.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelto::wintest {

// The log file's path; a run that finds it unset records nothing and fails.
inline constexpr const wchar_t* kFakeLogVariable = L"KELTO_FAKE_LOG";
// "1" makes the run serve the pipe for one client: check its greeting, answer it with success,
// then wait until the client goes away.
inline constexpr const wchar_t* kFakeServeVariable = L"KELTO_FAKE_SERVE";

struct FakeStart {
  std::string command_line;
  std::vector<std::string> args;
  std::string current_directory;
  DWORD stdin_type = FILE_TYPE_UNKNOWN;
  DWORD stdout_type = FILE_TYPE_UNKNOWN;
  DWORD stderr_type = FILE_TYPE_UNKNOWN;
  std::string stdin_text;  // the first line of its input, when that is a file
};

struct FakeLog {
  std::vector<FakeStart> starts;
  // One entry per served client: "ok" or what went wrong.
  std::vector<std::string> served;
};

// An absent file reads as an empty log.
FakeLog read_fake_log(const std::filesystem::path& path);

}  // namespace kelto::wintest
