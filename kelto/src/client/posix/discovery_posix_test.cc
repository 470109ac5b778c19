/*
 * Runs the real search and start against planted programs that log how they were started, then
 * compares that log with what start_first_candidate() returned. A table of cases covers the search
 * order; the tests after it cover the child's settings, failed starts, reaping and survival of the
 * starter. The search depends on process-wide state (current directory, PATH and the orchestrator
 * variable), so each case arranges files and variables first and calls start() last. The child
 * writes its record in its own time, so a test that expects one polls for it through records().
 */
#include "client/posix/discovery_posix.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/test_support/scratch.h"
#include "client/test_support/start_recorder.h"

namespace kelto::client::posix {
namespace {

using testing::IsolatedPlace;
using testing::read_start_records;
using testing::StartRecord;
using testing::wait_until;
using testing::write_start_recorder;

// Each test works in a fresh directory (whose parent is scratch space too, for "../"), with an
// empty directory as PATH and KELTO_ORCHESTRATOR unset.
class DiscoveryTest : public ::testing::Test {
 public:
  // Lies under the absolute scratch root, not in the current directory, so it is never among the
  // places searched.
  std::string log() const { return place_.root() + "/starts.log"; }
  void recorder(const std::string& path, bool keep_running = false) const {
    write_start_recorder(path, log(), keep_running);
  }
  // `text` with each "{root}" replaced by the scratch root (an absolute place outside the
  // current directory) and each "{path}" by the directory PATH names.
  std::string at_root(std::string text) const {
    const std::pair<std::string_view, std::string> names[] = {{"{root}", place_.root()},
                                                              {"{path}", place_.search_path()}};
    for (const auto& [name, value] : names) {
      // Continues behind the inserted value, so a replacement is not itself searched. With the
      // root "/tmp/a", "{root}/x:{root}/y" first becomes "/tmp/a/x:{root}/y" and the search goes
      // on at offset 6, finding the second name at 9.
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return text;
  }
  const std::string& search_path() const { return place_.search_path(); }
  // Reads `installed` at the time of the call, so a test has to set it before.
  std::optional<FoundCandidate> start() const { return start_first_candidate(installed); }

  InstalledPlaces installed;  // empty unless a test sets it
  // Waits for `count` complete records.
  std::vector<StartRecord> records(std::size_t count) const {
    std::vector<StartRecord> found;
    // Each poll overwrites `found`, so when the wait runs out the last reading is returned,
    // possibly with fewer than `count` records. Callers therefore check the size before they
    // index.
    wait_until([&] { return (found = read_start_records(log())).size() >= count; });
    return found;
  }

 protected:
  IsolatedPlace place_;
};

// One row of the search table: how to lay out the files, and which program must then be found and
// started.
struct SearchCase {
  const char* name;
  // Runs on the test's own fixture just before the search. As a function outside the class it
  // reaches only the fixture's public members.
  std::function<void(DiscoveryTest&)> prepare;
  const char* chosen;   // nullptr: nothing exists, nothing is started; "{root}" as in at_root()
  // Differs from `chosen` for the bare name only: "kelto" is reported as listed but started as
  // "./kelto", which keeps PATH out of it.
  const char* program;  // what the started program sees as its name
};

// A planted program at every relative candidate that is not below a "kelto" folder.
void plant_every_candidate(const DiscoveryTest& t) {
  for (std::string_view candidate : kCandidates) {
    // "kelto" is planted as a file here, so nothing can lie below a folder of the same name. Five
    // of the seven candidates remain.
    if (!candidate.starts_with("kelto/")) t.recorder(std::string(candidate));
  }
}

class SearchTest : public DiscoveryTest, public ::testing::WithParamInterface<SearchCase> {};

const SearchCase kSearchCases[] = {
    {"none_of_the_candidates",
     [](DiscoveryTest& t) {
       // Near misses: a different file name, then two folders that are not on the list. The
       // directory made last lets "kelto" exist without being a regular file.
       t.recorder("kelto.exe");
       t.recorder("bin/kelto");
       t.recorder("target/kelto");
       std::filesystem::create_directories("kelto/src");
     },
     nullptr, nullptr},
    {"bare_name_in_the_current_directory", plant_every_candidate, "kelto", "./kelto"},
    {"only_release", [](DiscoveryTest& t) { t.recorder("target/release/kelto"); },
     "target/release/kelto", "target/release/kelto"},
    {"source_folder_does_not_stop_the_search",
     [](DiscoveryTest& t) {
       std::filesystem::create_directories("kelto/src");
       t.recorder("target/release/kelto");
     },
     "target/release/kelto", "target/release/kelto"},
    {"a_directory_at_a_later_candidate",
     [](DiscoveryTest& t) {
       // The same check away from the first place: target/debug/kelto comes before
       // target/release/kelto in the list, but a directory there must not count.
       std::filesystem::create_directories("target/debug/kelto");
       t.recorder("target/release/kelto");
     },
     "target/release/kelto", "target/release/kelto"},
    {"parent_directory", [](DiscoveryTest& t) { t.recorder("../target/release/kelto"); },
     "../target/release/kelto", "../target/release/kelto"},
    {"below_the_source_folder", [](DiscoveryTest& t) { t.recorder("kelto/target/release/kelto"); },
     "kelto/target/release/kelto", "kelto/target/release/kelto"},
    {"link_followed",
     [](DiscoveryTest& t) {
       t.recorder("../real/orchestrator");
       std::filesystem::create_directories("target/debug");
       // A link's target is resolved from the folder that holds the link: from target/debug,
       // "../../.." is the parent of the current directory, where the program was planted. The
       // search reports the link's path, not the target's.
       std::filesystem::create_symlink("../../../real/orchestrator", "target/debug/kelto");
     },
     "target/debug/kelto", "target/debug/kelto"},
    {"dangling_link_skipped",
     [](DiscoveryTest& t) {
       // stat() follows the link and fails, so the candidate counts as absent and the search goes
       // on.
       std::filesystem::create_symlink("nowhere", "kelto");
       t.recorder("target/debug/kelto");
     },
     "target/debug/kelto", "target/debug/kelto"},
    // Installed places come before anything in the current directory.
    {"installed_before_the_current_directory",
     [](DiscoveryTest& t) {
       plant_every_candidate(t);
       t.installed.programs_dir = t.at_root("{root}/env/bin");
       t.recorder(t.installed.programs_dir + "/kelto");
       // With a copy in PATH as well, the row also shows that programs_dir is looked at before
       // PATH.
       t.recorder(t.search_path() + "/kelto");
     },
     "{root}/env/bin/kelto", "{root}/env/bin/kelto"},
    {"path_before_the_current_directory",
     [](DiscoveryTest& t) {
       plant_every_candidate(t);
       t.installed.programs_dir = t.at_root("{root}/env/bin");  // holds no kelto
       // The folder exists but is empty, so the search has to move on because the file is missing,
       // not the folder.
       std::filesystem::create_directories(t.installed.programs_dir);
       t.recorder(t.search_path() + "/kelto");
     },
     "{path}/kelto", "{path}/kelto"},
    {"path_directories_in_order",
     [](DiscoveryTest& t) {
       // Two directories hold the program and the first PATH entry does not exist, so the row
       // checks both that a missing directory is passed over and that the earlier match wins.
       t.recorder(t.at_root("{root}/second/kelto"));
       t.recorder(t.at_root("{root}/third/kelto"));
       ::setenv("PATH", t.at_root("{root}/missing:{root}/second:{root}/third").c_str(), 1);
     },
     "{root}/second/kelto", "{root}/second/kelto"},
    {"relative_places_are_not_installed_places",
     [](DiscoveryTest& t) {
       // Empty, "." and "bin" all name the current directory or a place below it.
       t.recorder("kelto");
       t.recorder("bin/kelto");
       // The one acceptable place, put last in PATH. The value below splits into "bin", "", ".",
       // "./bin" and this directory; the first four do not start with '/' and are skipped, as is
       // programs_dir.
       t.recorder(t.at_root("{root}/usr/bin/kelto"));
       t.installed.programs_dir = "bin";
       ::setenv("PATH", t.at_root("bin::.:./bin:{root}/usr/bin").c_str(), 1);
     },
     "{root}/usr/bin/kelto", "{root}/usr/bin/kelto"},
    {"not_executable_or_not_a_file_is_passed_over",
     [](DiscoveryTest& t) {
       t.installed.programs_dir = t.at_root("{root}/env/bin");
       testing::write_file(t.installed.programs_dir + "/kelto", "#!/bin/sh\n", 0644);
       // A directory usually passes the access check for execution, so only the regular-file check
       // rejects this one; the file above is the opposite case.
       std::filesystem::create_directories(t.search_path() + "/kelto");
       t.recorder("target/release/kelto");
     },
     "target/release/kelto", "target/release/kelto"},
    // The variable names the one program to start, wherever it is.
    {"variable_before_everything",
     [](DiscoveryTest& t) {
       plant_every_candidate(t);
       t.installed.programs_dir = t.at_root("{root}/env/bin");
       t.recorder(t.installed.programs_dir + "/kelto");
       t.recorder(t.search_path() + "/kelto");
       // Named differently from the installed program on purpose: the variable gives a whole path,
       // not a directory to search.
       t.recorder(t.at_root("{root}/chosen/orchestrator"));
       ::setenv(kOrchestratorVariable, t.at_root("{root}/chosen/orchestrator").c_str(), 1);
     },
     "{root}/chosen/orchestrator", "{root}/chosen/orchestrator"},
    {"empty_variable_is_unset",
     [](DiscoveryTest& t) {
       t.recorder("target/release/kelto");
       ::setenv(kOrchestratorVariable, "", 1);
     },
     "target/release/kelto", "target/release/kelto"},
};

TEST_P(SearchTest, StartsTheFirstExistingCandidate) {
  const SearchCase& search = GetParam();
  search.prepare(*this);
  const std::optional<FoundCandidate> found = start();
  if (search.chosen == nullptr) {
    // The path is read only when the check fails, which is when `found` holds a value.
    EXPECT_FALSE(found.has_value()) << found->path;
    return;
  }
  ASSERT_TRUE(found.has_value());
  // Placeholders are expanded here because the table is built before any test has a scratch root.
  EXPECT_EQ(found->path, at_root(search.chosen));
  ASSERT_TRUE(found->pid.has_value());
  const std::vector<StartRecord> started = records(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, at_root(search.program));
  // The program logged its own pid, so equality shows that the returned pid is the program itself
  // and not some process in between.
  EXPECT_EQ(started[0].pid, *found->pid);
}

// The row's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Candidates, SearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& each) { return std::string(each.param.name); });

TEST_F(DiscoveryTest, StartsHeadlessWithOutputDiscardedAndTheCallersSettings) {
  recorder("target/release/kelto");
  ::setenv(testing::kMarkVariable, "inherited", 1);
  // The mark has to be set only during this call: the child receives its own copy of the
  // environment when it is spawned, so removing the variable afterwards does not affect it.
  const std::optional<FoundCandidate> found = start();
  ::unsetenv(testing::kMarkVariable);
  ASSERT_TRUE(found && found->pid);
  const std::vector<StartRecord> started = records(1);
  ASSERT_EQ(started.size(), 1u);
  const StartRecord& record = started[0];
  EXPECT_EQ(record.arguments, "--headless --no-takeover");
  // Standard input is inherited, so the child must report whatever this process has on descriptor
  // 0.
  EXPECT_EQ(record.input, std::filesystem::read_symlink("/proc/self/fd/0").string());
  EXPECT_EQ(record.output, "/dev/null");
  EXPECT_EQ(record.error, "/dev/null");
  EXPECT_EQ(record.mark, "inherited");
  EXPECT_EQ(record.directory, std::filesystem::canonical(place_.cwd()).string());
}

// A candidate in the current directory only has to be a regular file. One that cannot be run is
// therefore still chosen, and its failed start is the result: a path without a pid.
TEST_F(DiscoveryTest, UnstartableFirstCandidateEndsTheSearch) {
  struct Case {
    const char* name;
    const char* content;
    mode_t mode;
  };
  const Case cases[] = {
      {"not executable", "#!/bin/sh\nexit 0\n", 0644},
      {"not a program", "\x01\x02\x03 neither a binary nor a script\n", 0755},
  };
  // A program that would start, later in the list: if the search went on after a failure, `found`
  // would name this one.
  recorder("target/release/kelto");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    testing::write_file("kelto", each.content, each.mode);
    const std::optional<FoundCandidate> found = start();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "kelto");
    EXPECT_FALSE(found->pid.has_value());
  }
  EXPECT_TRUE(read_start_records(log()).empty());
}

TEST_F(DiscoveryTest, ProgramTheVariableNamesIsTheOnlyOneTried) {
  plant_every_candidate(*this);
  recorder(search_path() + "/kelto");
  const std::string missing = place_.root() + "/missing/kelto";
  ::setenv(kOrchestratorVariable, missing.c_str(), 1);
  // The variable's value is started without checking that the file exists, so the result is a path
  // without a pid rather than nullopt.
  const std::optional<FoundCandidate> found = start();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, missing);
  EXPECT_FALSE(found->pid.has_value());
  EXPECT_TRUE(read_start_records(log()).empty());
}

TEST_F(DiscoveryTest, StartedProcessIsLeftRunningAndReapedWhenItEnds) {
  recorder("target/release/kelto", /*keep_running=*/true);
  const std::optional<FoundCandidate> found = start();
  ASSERT_TRUE(found && found->pid);
  const pid_t pid = *found->pid;
  // Waiting for the record first makes sure the program itself is running before its state is
  // checked.
  ASSERT_EQ(records(1).size(), 1u);
  EXPECT_TRUE(testing::is_running(pid));
  // The client never stops what it started, so the test has to. The thread blocked in waitpid()
  // for this pid can then collect it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaped in the background: no zombie stays behind.
  EXPECT_TRUE(wait_until([&] { return testing::is_gone(pid); }));
}

TEST_F(DiscoveryTest, StartedProcessOutlivesTheProcessThatStartedIt) {
  recorder("target/release/kelto", /*keep_running=*/true);
  // The forked process acts as a client that starts the orchestrator and ends at once, taking its
  // reaping thread with it.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    const std::optional<FoundCandidate> found = start();
    // Leaves without running destructors or exit handlers, so the copied fixture does not clean up
    // the scratch place this process still uses.
    _exit(found && found->pid ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The starter's result was lost with its memory, so the pid comes from the log.
  const std::vector<StartRecord> started = records(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(testing::is_running(started[0].pid));
  ::kill(started[0].pid, SIGKILL);
}

}  // namespace
}  // namespace kelto::client::posix
