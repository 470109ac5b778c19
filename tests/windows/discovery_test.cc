// Finding and starting the orchestrator: which candidate is started, how, and what connect makes
// of it. The candidates are copies of the stand-in orchestrator, which logs each of its runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/orchestrator_client.h"
#include "client/pipe.h"
#include "client/runtime.h"
#include "fake_kelto_log.h"
#include "system_call_recorder.h"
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

enum class Kind { Program, Folder, NotAProgram, BrokenLink, LinkToProgram };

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
      case Kind::BrokenLink:
        if (!place_symbolic_link(where, work() / "nowhere.exe")) {
          GTEST_SKIP() << "this system cannot make symbolic links";
        }
        break;
      case Kind::LinkToProgram:
        place_fake_kelto(work() / "elsewhere/kelto.exe");
        if (!place_symbolic_link(where, work() / "elsewhere/kelto.exe")) {
          GTEST_SKIP() << "this system cannot make symbolic links";
        }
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
        // Links are followed: one that leads nowhere is no candidate, one to a program is.
        DiscoveryCase{"BrokenLinkIsSkipped",
                      {{"target/debug/kelto.exe", Kind::BrokenLink},
                       {"target/release/kelto.exe", Kind::Program}},
                      "target/release/kelto.exe"},
        DiscoveryCase{"LinkToAProgramIsStarted",
                      {{"target/debug/kelto.exe", Kind::LinkToProgram},
                       {"target/release/kelto.exe", Kind::Program}},
                      "target/debug/kelto.exe"},
        DiscoveryCase{"UnstartableFileStopsTheSearch",
                      {{"target/debug/kelto.exe", Kind::NotAProgram},
                       {"target/release/kelto.exe", Kind::Program}},
                      nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

bool handle_is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

// A file of one known line, opened for reading as a standard input would be.
HANDLE open_input_file(const fs::path& path, bool inheritable) {
  place_file(path, "typed ahead\n");
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, inheritable ? TRUE : FALSE};
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &attributes, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

using DiscoveryStart = DiscoveryFixture;

class DiscoveryStandardInput : public DiscoveryFixture,
                               public ::testing::WithParamInterface<bool> {};

// The child gets the caller's standard input through an inheritable copy, whether or not the
// caller's own handle is inheritable; its output and errors go to the null device; nothing that
// was opened for it stays open.
TEST_P(DiscoveryStandardInput, PassesTheStandardHandlesAndClosesWhatItOpened) {
  const bool inheritable = GetParam();
  ScopedStandardInput input(open_input_file(root_.path() / "input.txt", inheritable));
  place_fake_kelto(work() / "target/release/kelto.exe");
  std::vector<CreateFileCall> opened;
  std::vector<CreateProcessCall> started;
  {
    SystemCallRecorder recorder;
    ASSERT_TRUE(recorder.installed()) << "CreateFileW or CreateProcessW is not imported";
    client::discover_and_start();
    opened = recorder.create_file_calls();
    started = recorder.create_process_calls();
  }
  ASSERT_EQ(started.size(), 1u);
  const CreateProcessCall& call = started.front();
  ASSERT_TRUE(call.succeeded);
  // The file tested is the file started: the program is named, not left to the search order.
  EXPECT_TRUE(call.application_given);
  EXPECT_EQ(call.application, L"target/release/kelto.exe");
  EXPECT_EQ(call.command_line, L"\"target/release/kelto.exe\" --headless --no-takeover");
  EXPECT_TRUE(call.inherit_handles);
  EXPECT_EQ(call.creation_flags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
  EXPECT_FALSE(call.current_directory_given);
  EXPECT_TRUE(call.startup.dwFlags & STARTF_USESTDHANDLES);
  EXPECT_TRUE(call.stdin_inheritable) << "the child cannot inherit the standard input passed";

  // Output and errors: the handle that opening the null device gave, inheritable, for writing.
  auto null_device = std::find_if(opened.begin(), opened.end(),
                                  [](const CreateFileCall& c) { return c.name == L"NUL"; });
  ASSERT_NE(null_device, opened.end()) << "the null device was not opened";
  EXPECT_EQ(call.startup.hStdOutput, null_device->result);
  EXPECT_EQ(call.startup.hStdError, null_device->result);
  EXPECT_TRUE(null_device->inheritable);
  EXPECT_TRUE(null_device->access & GENERIC_WRITE);

  // Nothing is kept: not the child's handles, not the null device's, not the input's copy.
  EXPECT_FALSE(handle_is_open(call.process.hProcess));
  EXPECT_FALSE(handle_is_open(call.process.hThread));
  EXPECT_FALSE(handle_is_open(call.startup.hStdOutput));
  EXPECT_FALSE(handle_is_open(call.startup.hStdError));
  if (call.startup.hStdInput != GetStdHandle(STD_INPUT_HANDLE)) {
    EXPECT_FALSE(handle_is_open(call.startup.hStdInput));
  }
  EXPECT_TRUE(handle_is_open(GetStdHandle(STD_INPUT_HANDLE)));

  // What the child itself saw: the caller's input file, the null device twice.
  ASSERT_TRUE(wait_for_starts(1));
  const FakeStart start = log().starts.front();
  EXPECT_TRUE(fs::equivalent(fs::path(start.current_directory), work())) << start.current_directory;
  EXPECT_EQ(start.stdin_type, static_cast<DWORD>(FILE_TYPE_DISK));
  EXPECT_EQ(start.stdin_text, "typed ahead");
  EXPECT_EQ(start.stdout_type, static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(start.stderr_type, static_cast<DWORD>(FILE_TYPE_CHAR));
}

INSTANTIATE_TEST_SUITE_P(DiscoveryStart, DiscoveryStandardInput, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "InheritableInput"
                                                               : "NonInheritableInput");
                         });

// Without the null device the child would get no valid output handles: nothing is started.
TEST_F(DiscoveryStart, NullDeviceThatCannotBeOpenedStartsNothing) {
  place_fake_kelto(work() / "target/release/kelto.exe");
  const uint64_t processes_before = processes_started();
  size_t null_device_opens = 0;
  std::vector<CreateProcessCall> started;
  {
    SystemCallRecorder recorder([](const std::wstring& name) { return name == L"NUL"; });
    ASSERT_TRUE(recorder.installed());
    client::discover_and_start();
    null_device_opens = recorder.opens_of(L"NUL");
    started = recorder.create_process_calls();
  }
  EXPECT_EQ(null_device_opens, 1u);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(processes_started(), processes_before);
  EXPECT_TRUE(log().starts.empty());
}

// A candidate is what can be opened, links followed. A link that leads nowhere still answers a
// metadata query, but opening it fails; the refusal below stands in for that (Wine cannot make
// such links), so the next candidate is the one started.
TEST_F(DiscoveryStart, CandidateThatCannotBeOpenedIsPassedOver) {
  place_fake_kelto(work() / "target/debug/kelto.exe");
  place_fake_kelto(work() / "target/release/kelto.exe");
  std::vector<CreateProcessCall> started;
  size_t debug_opens = 0;
  {
    SystemCallRecorder recorder(
        [](const std::wstring& name) { return name == L"target/debug/kelto.exe"; });
    ASSERT_TRUE(recorder.installed());
    client::discover_and_start();
    debug_opens = recorder.opens_of(L"target/debug/kelto.exe");
    started = recorder.create_process_calls();
  }
  EXPECT_EQ(debug_opens, 1u) << "the candidate was not tested by opening it";
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started.front().application, L"target/release/kelto.exe");
  ASSERT_TRUE(wait_for_starts(1));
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
  SystemCallRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  const auto begin = std::chrono::steady_clock::now();
  client::Runtime runtime;
  auto connected = client::OrchestratorClient::connect(runtime);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "Failed to connect to kelto.exe orchestrator");
  // Ten attempts with a pause of a second after each failure.
  EXPECT_EQ(recorder.opens_of(kPipeName), 10u);
  EXPECT_EQ(recorder.create_process_calls().size(), 1u);
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 15s);
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_EQ(log().starts.size(), 1u);
}

}  // namespace
}  // namespace kelto::wintest
