// A stand-in for the orchestrator's executable. Tests copy it to a candidate place as kelto.exe;
// each run appends to the log named by KELTO_FAKE_LOG how it was started (command line, arguments,
// working directory, kinds of its standard handles, the first line of a file as input) and, with
// KELTO_FAKE_SERVE=1, serves the pipe for one client. Its standard output and error are meant to be
// the null device, so the log is its only voice.
#include <windows.h>

#include <string>

#include "fake_kelto_log.h"
#include "test_pipe_server.h"

namespace {

using kelto::wintest::TestPipeServer;

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

void append(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::string describe_start(int argc, wchar_t** argv) {
  std::string record = "start\t" + utf8(GetCommandLineW()) + "\n";
  for (int i = 0; i < argc; ++i) record += "arg\t" + utf8(argv[i]) + "\n";
  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  record += "cwd\t" + utf8(cwd) + "\n";
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  record += "stdin\t" + std::to_string(GetFileType(input)) + "\n";
  // A file as input (never a console or pipe, which could block) shows which file it is.
  if (GetFileType(input) == FILE_TYPE_DISK) {
    char text[64];
    DWORD read = 0;
    if (ReadFile(input, text, sizeof text, &read, nullptr)) {
      std::string first_line(text, read);
      record += "stdin_text\t" + first_line.substr(0, first_line.find('\n')) + "\n";
    }
  }
  record += "stdout\t" + std::to_string(GetFileType(GetStdHandle(STD_OUTPUT_HANDLE))) + "\n";
  record += "stderr\t" + std::to_string(GetFileType(GetStdHandle(STD_ERROR_HANDLE))) + "\n";
  return record;
}

// Serves one client the way the orchestrator begins every connection.
std::string serve_one_client() {
  using namespace std::chrono_literals;
  TestPipeServer server;
  if (DWORD error = server.listen())
    return "cannot create the pipe: error " + std::to_string(error);
  if (!server.accept(30s)) return "no client came";
  auto greeting = server.read_line();
  if (!greeting) return "no greeting";
  if (*greeting != kelto::wintest::kGreeting) return "unexpected greeting";
  if (!server.write("{\"req_id\":1,\"status\":\"success\",\"duration_ms\":0}\n")) {
    return "cannot answer the greeting";
  }
  if (!server.wait_for_client_to_close(60s)) return "the client did not close";
  return "ok";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring log = environment_variable(kelto::wintest::kFakeLogVariable);
  if (log.empty()) return 2;
  append(log, describe_start(argc, argv));
  if (environment_variable(kelto::wintest::kFakeServeVariable) == L"1") {
    std::string outcome = serve_one_client();
    append(log, "served\t" + outcome + "\n");
  }
  return 0;
}
