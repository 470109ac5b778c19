#include "client/test_support/start_recorder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/test_support/scratch.h"

namespace kelto::client::testing {
namespace {

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// The state letter of /proc/<pid>/stat, or '\0' when there is no such process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

}  // namespace

void write_start_recorder(const std::string& path, const std::string& log, bool keep_running) {
  // One printf, so that each start appends its whole line in one write.
  std::string script =
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin\n"  // the caller's PATH may be a test's empty directory
      "printf '%s|%s|%s|%s|%s|%s|%s|%s\\n' \"$0\" \"$*\" \"$(readlink /proc/$$/fd/0)\" "
      "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" \"$" +
      std::string(kMarkVariable) + "\" \"$(pwd -P)\" \"$$\" >> '" + log + "'\n";
  if (keep_running) script += "exec sleep 60\n";
  write_file(path, script, 0755);
}

std::vector<StartRecord> read_start_records(const std::string& log) {
  std::vector<StartRecord> records;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed yet: still being written
    const std::vector<std::string> fields = split(line, '|');
    if (fields.size() != 8) continue;
    records.push_back(StartRecord{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                  fields[6], static_cast<pid_t>(std::stol(fields[7]))});
  }
  return records;
}

bool is_running(pid_t pid) {
  const char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

bool is_gone(pid_t pid) {
  return process_state(pid) == '\0';
}

}  // namespace kelto::client::testing
