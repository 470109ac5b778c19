#include "orchestrator/cli/terminal_args.h"

#include <charconv>
#include <cstdio>

#include "orchestrator/cli/subcommands.h"

namespace kelto::orchestrator::cli {

std::optional<uint32_t> parse_terminal_id(std::string_view text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars accepts no sign and reports overflow, so "-1", "" and "4294967296" fail through ec;
  // "12a" yields 12 but stops before the end, so it is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

int report_failure(const std::string& message) {
  std::fprintf(stderr, "kelto: %s\n", message.c_str());
  return kFailed;
}

int report_usage(const std::string& message) {
  std::fprintf(stderr, "kelto: %s\n", message.c_str());
  return kUsage;
}

}  // namespace kelto::orchestrator::cli
