/*
 * Stateless helpers that check text on its way into a subcommand and filter it on its way out:
 * watch parses its id here, passes the screen through printable before drawing it, and returns a
 * report helper's value as its exit status.
 */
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

std::string printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // One '?' replaces both bytes, hence the extra step: C2 9B becomes '?', while C2 A9 passes
      // through unchanged.
      out += '?';
      ++i;
    } else if ((byte < 0x20 && !(keep_line_feeds && byte == '\n')) || byte == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace kelto::orchestrator::cli
