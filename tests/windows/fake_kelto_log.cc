#include "fake_kelto_log.h"

#include <fstream>
#include <string_view>

namespace kelto::wintest {

FakeLog read_fake_log(const std::filesystem::path& path) {
  FakeLog log;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // Only the first tab splits the line, so a value may itself hold tabs.
    if (tab == std::string::npos) continue;
    std::string_view key(line.data(), tab);
    std::string value = line.substr(tab + 1);
    if (key == "start") {
      log.starts.push_back(FakeStart{.command_line = std::move(value)});
    } else if (key == "served") {
      log.served.push_back(std::move(value));
    } else if (!log.starts.empty()) {
      // A detail belongs to the latest start; one that comes before the first start is dropped.
      FakeStart& start = log.starts.back();
      if (key == "arg") start.args.push_back(std::move(value));
      if (key == "cwd") start.current_directory = std::move(value);
      if (key == "stdin") start.stdin_type = std::stoul(value);
      if (key == "stdout") start.stdout_type = std::stoul(value);
      if (key == "stderr") start.stderr_type = std::stoul(value);
      if (key == "stdin_text") start.stdin_text = std::move(value);
    }
  }
  return log;
}

}  // namespace kelto::wintest
