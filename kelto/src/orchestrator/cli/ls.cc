// kelto ls: one line per open terminal (running or not): id, title, size, "running" or
// "exited C", and how long its screen has not changed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"
#include "orchestrator/printable_text.h"
#include "protocol/json_line.h"

namespace kelto::orchestrator::cli {

namespace {

// The first match wins if a key occurs twice. The pointer refers into `object` and is valid only
// while that lives.
const protocol::Value* member(const protocol::Object& object, std::string_view name) {
  for (const auto& [key, value] : object) {
    if (key == name) return &value;
  }
  return nullptr;
}

// An integer may be held as unsigned or signed, so both alternatives are tried; a missing member
// or another type gives "?" and the row is still printed.
std::string number(const protocol::Object& object, std::string_view name) {
  const protocol::Value* value = member(object, name);
  if (value == nullptr) return "?";
  if (const auto* n = std::get_if<uint64_t>(&value->data)) return std::to_string(*n);
  if (const auto* n = std::get_if<int64_t>(&value->data)) return std::to_string(*n);
  return "?";
}

std::string text(const protocol::Object& object, std::string_view name) {
  const protocol::Value* value = member(object, name);
  const auto* s = value ? std::get_if<std::string>(&value->data) : nullptr;
  return s ? printable(*s, false) : std::string();
}

// 42s, 5m03s, 2h05m.
std::string duration(const std::string& ms_text) {
  // Whole seconds, rounded down. 303000 ms is 303 s, shown as 5m03s; 7500000 ms is 7500 s, shown
  // as 2h05m because 7500 / 60 is 125 minutes and 125 % 60 is 5.
  const uint64_t s = std::strtoull(ms_text.c_str(), nullptr, 10) / 1000;
  char out[32];
  if (s < 60) {
    std::snprintf(out, sizeof out, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(out, sizeof out, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(out, sizeof out, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence, that is, one per code point: a two-byte
// "é" counts as 1. Padding by byte length would shift the columns after such a title.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

}  // namespace

int run_ls(std::span<const std::string_view> args) {
  if (!args.empty()) return report_usage("ls takes no arguments");
  auto link = OrchestratorLink::connect(OrchestratorLink::IfNone::kStart);
  if (!link) return report_failure(link.error());
  protocol::List command;
  command.all = true;
  auto listed = link->call(command);
  if (!listed) return report_failure(listed.error());
  // A reply without content is taken as an empty list, so only the headings are printed.
  auto parsed = protocol::parse_line(listed->content.value_or("[]"));
  // Null both when the text does not parse and when it parses to something other than an array;
  // one test below covers the two.
  const auto* terminals = parsed ? std::get_if<protocol::Array>(&parsed->data) : nullptr;
  if (terminals == nullptr) return report_failure("unreadable list of terminals");

  // The headings are an ordinary first row, so they take part in the width calculation and set the
  // number of columns. Every row added below must have the same five cells, as widths is sized
  // from this one.
  std::vector<std::vector<std::string>> rows{{"ID", "TITLE", "SIZE", "STATE", "IDLE"}};
  for (const protocol::Value& entry : *terminals) {
    const auto* object = std::get_if<protocol::Object>(&entry.data);
    if (object == nullptr) continue;
    const protocol::Value* running = member(*object, "running");
    const bool* running_flag = running ? std::get_if<bool>(&running->data) : nullptr;
    // A missing or non-boolean member counts as not running, and the state then shows the exit
    // code, or "?" if that is absent too.
    const bool is_running = running_flag != nullptr && *running_flag;
    rows.push_back({number(*object, "id"), text(*object, "title"),
                    number(*object, "cols") + "x" + number(*object, "rows"),
                    is_running ? "running" : "exited " + number(*object, "exit_code"),
                    duration(number(*object, "idle_ms"))});
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus a gap of two: in a column 9 wide, "vim" is followed by 9 - 3
      // + 2 = 8 spaces. The subtraction cannot wrap, as the width is the maximum over these same
      // rows. The last column gets no trailing spaces.
      if (i + 1 < row.size()) line.append(widths[i] - display_width(row[i]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return kOk;
}

}  // namespace kelto::orchestrator::cli
