// Finding and starting the orchestrator: which candidate is started, how, and what connect makes
// of it. The candidates are copies of the stand-in orchestrator, which logs each of its runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/orchestrator_client.h"
#include "client/pipe.h"
#include "client/runtime.h"
#include "fake_kelto_log.h"
#include "import_hook.h"
#include "test_pipe_server.h"
#include "test_support.h"

namespace kelto::wintest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kStartArguments = {"--headless", "--no-takeover"};

// A project-like tree: the tests run in <root>/work, so that the "../" candidates land in <root>.
// Started stand-ins log to <root>/fake.log.
class DiscoveryFixture : public ::testing::Test {
 protected:
  static fs::path make_folder(const fs::path& path) {
    fs::create_directory(path);
    return path;
  }

  const fs::path& work() const { return work_; }
  fs::path log_path() const { return root_.path() / "fake.log"; }
  FakeLog log() const { return read_fake_log(log_path()); }
  bool wait_for_starts(size_t count) {
    return wait_until([&] { return log().starts.size() >= count; });
  }

  TemporaryDirectory root_;
  fs::path work_ = make_folder(root_.path() / "work");
  ScopedCurrentDirectory working_directory_{work_};
  ScopedEnvironmentVariable log_variable_{kFakeLogVariable, log_path().wstring()};
};

enum class Kind { Program, Folder, NotAProgram };

struct Placed {
  const char* path;  // relative to the working directory
  Kind kind;
};

struct DiscoveryCase {
  const char* name;
  std::vector<Placed> placed;
  const char* started;  // the candidate expected to run, nullptr for none
};

void PrintTo(const DiscoveryCase& param, std::ostream* out) {
  *out << param.name;
}

class Discovery : public DiscoveryFixture, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, StartsOnlyTheFirstExistingCandidate) {
  for (const Placed& placed : GetParam().placed) {
    fs::path where = work() / placed.path;
    switch (placed.kind) {
      case Kind::Program:
        place_fake_kelto(where);
        break;
      case Kind::Folder:
        fs::create_directories(where);
        break;
      case Kind::NotAProgram:
        place_file(where, "this is not a program\n");
        break;
    }
  }
  const uint64_t processes_before = processes_started();
  client::discover_and_start();

  if (GetParam().started == nullptr) {
    // Starting is synchronous: a process not created by now never will be.
    EXPECT_EQ(processes_started(), processes_before);
    EXPECT_TRUE(log().starts.empty());
    return;
  }
  EXPECT_GT(processes_started(), processes_before);
  ASSERT_TRUE(wait_for_starts(1)) << "nothing was started";
  const FakeStart start = log().starts.front();
  std::vector<std::string> expected_args = {GetParam().started};
  expected_args.insert(expected_args.end(), kStartArguments.begin(), kStartArguments.end());
  EXPECT_EQ(start.args, expected_args);
  EXPECT_EQ(start.command_line,
            "\"" + std::string(GetParam().started) + "\" --headless --no-takeover");
  EXPECT_EQ(log().starts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, Discovery,
    ::testing::Values(
        // The bare name is looked for in the working directory, and that very file is started.
        DiscoveryCase{"BareNameInWorkingDirectoryFirst",
                      {{"kelto.exe", Kind::Program}, {"target/debug/kelto.exe", Kind::Program}},
                      "kelto.exe"},
        DiscoveryCase{"ReleaseBuildOnly",
                      {{"target/release/kelto.exe", Kind::Program}},
                      "target/release/kelto.exe"},
        DiscoveryCase{"DebugBuildBeforeRelease",
                      {{"target/release/kelto.exe", Kind::Program},
                       {"target/debug/kelto.exe", Kind::Program}},
                      "target/debug/kelto.exe"},
        DiscoveryCase{"ParentFolderBeforeNestedProject",
                      {{"kelto/target/debug/kelto.exe", Kind::Program},
                       {"../target/release/kelto.exe", Kind::Program}},
                      "../target/release/kelto.exe"},
        DiscoveryCase{"NestedProjectReleaseLast",
                      {{"kelto/target/release/kelto.exe", Kind::Program}},
                      "kelto/target/release/kelto.exe"},
        DiscoveryCase{"NoCandidate", {}, nullptr},
        // A folder of a candidate's name exists, so the search stops there without a start.
        DiscoveryCase{
            "FolderStopsTheSearch",
            {{"target/debug/kelto.exe", Kind::Folder}, {"target/release/kelto.exe", Kind::Program}},
            nullptr},
        DiscoveryCase{"UnstartableFileStopsTheSearch",
                      {{"target/debug/kelto.exe", Kind::NotAProgram},
                       {"target/release/kelto.exe", Kind::Program}},
                      nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CreateProcessCall {
  std::wstring command_line;
  BOOL inherit_handles;
  DWORD creation_flags;
  bool current_directory_given;
  STARTUPINFOW startup;
  DWORD stdout_type;
  DWORD stderr_type;
  PROCESS_INFORMATION process;
  BOOL succeeded;
};

std::vector<CreateProcessCall> create_process_calls;
ImportHook* create_process_hook = nullptr;

BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR command_line,
                                     LPSECURITY_ATTRIBUTES process_attributes,
                                     LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                                     DWORD creation_flags, LPVOID environment,
                                     LPCWSTR current_directory, LPSTARTUPINFOW startup,
                                     LPPROCESS_INFORMATION process) {
  CreateProcessCall call{};
  call.command_line = command_line != nullptr ? command_line : L"";
  call.inherit_handles = inherit_handles;
  call.creation_flags = creation_flags;
  call.current_directory_given = current_directory != nullptr;
  call.startup = *startup;
  call.stdout_type = GetFileType(startup->hStdOutput);
  call.stderr_type = GetFileType(startup->hStdError);
  call.succeeded = create_process_hook->original<decltype(CreateProcessW)>()(
      application, command_line, process_attributes, thread_attributes, inherit_handles,
      creation_flags, environment, current_directory, startup, process);
  call.process = *process;
  create_process_calls.push_back(call);
  return call.succeeded;
}

bool handle_is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

using DiscoveryStart = DiscoveryFixture;

TEST_F(DiscoveryStart, PassesTheStandardHandlesAndClosesWhatItOpened) {
  place_fake_kelto(work() / "target/release/kelto.exe");
  {
    ImportHook hook("kernel32.dll", "CreateProcessW",
                    reinterpret_cast<void*>(&recording_create_process));
    ASSERT_TRUE(hook.installed()) << "CreateProcessW is not imported by this program";
    create_process_calls.clear();
    create_process_hook = &hook;
    client::discover_and_start();
    create_process_hook = nullptr;
  }
  ASSERT_EQ(create_process_calls.size(), 1u);
  const CreateProcessCall& call = create_process_calls.front();
  ASSERT_TRUE(call.succeeded);
  EXPECT_EQ(call.command_line, L"\"target/release/kelto.exe\" --headless --no-takeover");
  EXPECT_TRUE(call.inherit_handles);
  EXPECT_EQ(call.creation_flags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
  EXPECT_FALSE(call.current_directory_given);
  EXPECT_TRUE(call.startup.dwFlags & STARTF_USESTDHANDLES);
  EXPECT_EQ(call.startup.hStdInput, GetStdHandle(STD_INPUT_HANDLE));
  EXPECT_EQ(call.stdout_type, static_cast<DWORD>(FILE_TYPE_CHAR))
      << "output is not the null device";
  EXPECT_EQ(call.stderr_type, static_cast<DWORD>(FILE_TYPE_CHAR))
      << "errors are not the null device";
  // Nothing is kept: not the child's handles, not the null device's.
  EXPECT_FALSE(handle_is_open(call.process.hProcess));
  EXPECT_FALSE(handle_is_open(call.process.hThread));
  EXPECT_FALSE(handle_is_open(call.startup.hStdOutput));
  EXPECT_FALSE(handle_is_open(call.startup.hStdError));

  // What the child itself saw.
  ASSERT_TRUE(wait_for_starts(1));
  const FakeStart start = log().starts.front();
  EXPECT_TRUE(fs::equivalent(fs::path(start.current_directory), work())) << start.current_directory;
  EXPECT_EQ(start.stdout_type, static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(start.stderr_type, static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(start.stdin_type, GetFileType(GetStdHandle(STD_INPUT_HANDLE)));
}

TEST_F(DiscoveryStart, ConnectStartsTheOrchestratorAndReachesItAfterOnePause) {
  place_fake_kelto(work() / "target/release/kelto.exe");
  ScopedEnvironmentVariable serve(kFakeServeVariable, L"1");
  const auto begin = std::chrono::steady_clock::now();
  {
    client::Runtime runtime;
    auto connected = client::OrchestratorClient::connect(runtime);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(connected.ok()) << connected.error();
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
  }
  // The stand-in logs its outcome once the client has gone and its pipe is closed.
  ASSERT_TRUE(wait_until([&] { return !log().served.empty(); }, kStepTimeout));
  const FakeLog final_log = log();
  EXPECT_EQ(final_log.served, std::vector<std::string>{"ok"});
  ASSERT_EQ(final_log.starts.size(), 1u);
  EXPECT_EQ(final_log.starts.front().args.size(), 3u);
}

TEST_F(DiscoveryStart, OrchestratorThatNeverOpensThePipeIsStartedOnceAndConnectGivesUp) {
  place_fake_kelto(work() / "target/release/kelto.exe");
  const auto begin = std::chrono::steady_clock::now();
  client::Runtime runtime;
  auto connected = client::OrchestratorClient::connect(runtime);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "Failed to connect to kelto.exe orchestrator");
  // Ten attempts with a pause of a second after each failure.
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 15s);
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_EQ(log().starts.size(), 1u);
}

}  // namespace
}  // namespace kelto::wintest
