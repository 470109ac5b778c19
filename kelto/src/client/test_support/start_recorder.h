// A stand-in for the orchestrator's executable in discovery tests: a shell script that records
// how it was started, one line per start, and then exits or keeps running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelto::client::testing {

inline constexpr const char* kMarkVariable = "KELTO_TEST_MARK";

struct StartRecord {
  std::string program;    // $0
  std::string arguments;  // "$*"
  std::string input;      // what descriptors 0, 1 and 2 point to
  std::string output;
  std::string error;
  std::string mark;       // the environment variable kMarkVariable
  std::string directory;  // the physical working directory
  pid_t pid = 0;
};

// Writes the script at `path` (parents created, mode 0755); each start appends a record to
// `log`. With `keep_running` the script then stays alive (as a sleeping process) until killed.
void write_start_recorder(const std::string& path, const std::string& log,
                          bool keep_running = false);

// The complete records in `log`, oldest first.
std::vector<StartRecord> read_start_records(const std::string& log);

// True while `pid` exists and is not a zombie.
bool is_running(pid_t pid);
// True once no process `pid` exists any more, not even as a zombie.
bool is_gone(pid_t pid);

}  // namespace kelto::client::testing
