/*
 * Turns the argument list into filled-in Options, a request for help or the version, or a usage
 * error. The loop takes plain switches first, then splits off a value and looks the name up in a
 * table holding each numeric option's range and setter. Parsing stops at the first outcome other
 * than Options, and the check between two options waits until every argument is read. The usage
 * text reads its default figures from a fresh Limits.
 */
#include "orchestrator/options.h"

#include <charconv>
#include <limits>
#include <optional>

namespace kelto::orchestrator {

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12k" is refused because end falls short. Empty text and a value too large for T come back as
// error codes. Blanks and a plus sign are not accepted, nor a minus sign when T is unsigned.
template <class T>
std::optional<T> parse_number(std::string_view text, T min) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) return std::nullopt;
  return value;
}

struct NumericOption {
  std::string_view name;
  uint64_t min;
  uint64_t max;
  void (*store)(Options&, uint64_t);
};

// Each max fits in 32 bits, so the narrowing casts lose nothing once the range has been checked; a
// new row needs a max that fits its field. The lambdas capture nothing, which lets them convert to
// plain function pointers.
constexpr NumericOption kNumericOptions[] = {
    {"--max-terminals", 1, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.limits.max_terminals = static_cast<uint32_t>(v); }},
    {"--scrollback", 0, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.limits.default_scrollback = static_cast<uint32_t>(v); }},
    {"--max-scrollback", 0, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.limits.max_scrollback = static_cast<uint32_t>(v); }},
    {"--max-line-bytes", 1024, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.limits.max_line_bytes = static_cast<size_t>(v); }},
    {"--max-memory-mb", 0, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.limits.max_memory_mb = v; }},
    {"--idle-exit", 1, std::numeric_limits<uint32_t>::max(),
     [](Options& o, uint64_t v) { o.idle_exit_seconds = static_cast<uint32_t>(v); }},
};

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string_view>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return ShowHelp{};
    if (arg == "--version" || arg == "-V") return ShowVersion{};
    if (arg == "--headless") {
      options.headless = true;
      continue;
    }
    if (arg == "--no-takeover") {
      options.no_takeover = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only the first '=' splits. "--idle-exit=" gives a value that is present but empty, which
    // parse_number refuses.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const NumericOption* option = nullptr;
    for (const NumericOption& candidate : kNumericOptions) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return UsageError{"unknown option '" + std::string(arg) + "'"};
    if (!value) {
      if (i + 1 == args.size()) return UsageError{"option " + std::string(name) + " needs a value"};
      // The next argument is taken whatever it looks like: in "--idle-exit --help" the second word
      // is read as the number and refused.
      value = args[++i];
    }
    auto number = parse_number<uint64_t>(*value, option->min);
    if (!number || *number > option->max) {
      return UsageError{"option " + std::string(name) + " needs a whole number from " +
                        std::to_string(option->min) + " to " + std::to_string(option->max) +
                        ", not '" + std::string(*value) + "'"};
    }
    option->store(options, *number);
  }
  // The two options may come in either order, so they are compared only here. "--max-scrollback
  // 5000" alone fails, because the default of 10000 scrollback lines is larger.
  if (options.limits.default_scrollback > options.limits.max_scrollback) {
    return UsageError{"--scrollback (" + std::to_string(options.limits.default_scrollback) +
                      ") is larger than --max-scrollback (" +
                      std::to_string(options.limits.max_scrollback) + ")"};
  }
  return options;
}

std::string usage_text() {
  const Limits defaults;
  return "Usage: kelto [options]\n"
         "       kelto COMMAND [arguments]\n"
         "Serves terminal sessions to kelto clients over a Unix socket in the user's runtime\n"
         "directory ($XDG_RUNTIME_DIR/keltohub-skill, else /tmp/keltohub-<uid>/keltohub-skill).\n"
         "Exits at once, with status 0, when another orchestrator already serves that socket.\n"
         "\n"
         "Options:\n"
         "  --headless               run without a window (always so on Linux)\n"
         "  --no-takeover            refuse Takeover requests\n"
         "  --max-terminals N        terminals open at once (default " +
         std::to_string(defaults.max_terminals) +
         ")\n"
         "  --scrollback N           scrollback lines when Spawn names none (default " +
         std::to_string(defaults.default_scrollback) +
         ")\n"
         "  --max-scrollback N       most scrollback lines a Spawn may ask for (default " +
         std::to_string(defaults.max_scrollback) +
         ")\n"
         "  --max-line-bytes N       longest request line accepted (default " +
         std::to_string(defaults.max_line_bytes) +
         ")\n"
         "  --max-memory-mb N        refuse Spawn while resident memory is above N MiB, and\n"
         "                           hold at most N/2 MiB of replies and requests for clients\n"
         "                           (default " +
         std::to_string(defaults.max_memory_mb) +
         "; 0: the machine's physical memory)\n"
         "  --idle-exit SECONDS      exit once no client has been connected and no terminal\n"
         "                           has been open for SECONDS (default: never)\n"
         "  --help                   show this text\n"
         "  --version                show the version\n";
}

}  // namespace kelto::orchestrator
