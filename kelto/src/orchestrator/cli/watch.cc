// kelto watch ID [--once]: the terminal's screen in the user's own terminal, read-only. Live, it
// is redrawn on the alternate screen whenever it changes (checked ten times a second) until
// Ctrl-C, or until the terminal is closed; with --once the screen's text is printed as ScreenRead
// gives it, followed by a line feed.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "orchestrator/cli/link.h"
#include "orchestrator/cli/subcommands.h"
#include "orchestrator/cli/terminal_args.h"
#include "orchestrator/printable_text.h"

namespace kelto::orchestrator::cli {

namespace {

constexpr timespec kPollPause{0, 100'000'000};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
  stop_requested = 1;
}

// Ctrl-C ends the view; no SA_RESTART, so a wait for a reply or the pause ends at once.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void write_all(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The screen's rows cut to the size of the user's terminal (one column per character), below a
// header line.
std::string frame(uint32_t id, const protocol::CommandResult& state, std::string_view screen) {
  winsize size{};
  const bool sized = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
  const size_t max_rows = sized && size.ws_row > 1 ? size.ws_row - 1u : SIZE_MAX;
  const size_t max_cols = sized ? size.ws_col : SIZE_MAX;

  std::string header = "kelto watch " + std::to_string(id) + " - ";
  header += state.running.value_or(false)
                ? std::string("running")
                : "exited " + std::to_string(state.exit_code.value_or(-1));
  header += " - Ctrl-C to quit";
  std::string out = "\x1b[H\x1b[7m" + header.substr(0, max_cols) + "\x1b[m\x1b[K";
  size_t row = 0;
  size_t start = 0;
  const std::string text = printable(screen, true);
  while (start <= text.size() && row < max_rows) {
    const size_t end = std::min(text.find('\n', start), text.size());
    size_t columns = 0;
    size_t cut = start;
    while (cut < end && columns < max_cols) {
      do ++cut;
      while (cut < end && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
      ++columns;
    }
    out += "\r\n" + text.substr(start, cut - start) + "\x1b[K";
    start = end + 1;
    ++row;
  }
  out += "\x1b[J";
  return out;
}

int watch_live(OrchestratorLink& link, uint32_t id) {
  catch_stop_signals();
  write_all("\x1b[?1049h\x1b[?25l");
  std::string shown;
  std::string failure;
  while (!stop_requested) {
    auto screen = link.call(protocol::ScreenRead{id, false});
    auto state = screen ? link.call(protocol::GetProcessState{id}) : screen;
    if (stop_requested) break;
    if (!screen || !state) {
      failure = screen ? state.error() : screen.error();
      break;
    }
    std::string next = frame(id, *state, screen->content.value_or(""));
    if (next != shown) {
      write_all(next);
      shown = std::move(next);
    }
    ::nanosleep(&kPollPause, nullptr);
  }
  write_all("\x1b[?25h\x1b[?1049l");
  if (!failure.empty()) return report_failure(failure);
  return kOk;
}

}  // namespace

int run_watch(std::span<const std::string_view> args) {
  std::optional<uint32_t> id;
  bool once = false;
  for (std::string_view arg : args) {
    if (arg == "--once") {
      once = true;
    } else if (auto parsed = parse_terminal_id(arg); parsed && !id) {
      id = parsed;
    } else {
      return report_usage("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (!id) return report_usage("watch needs a terminal id");
  // The live view draws on the alternate screen of a terminal and never ends by itself: into a
  // file or a pipe it would only pile up escape sequences.
  if (!once && ::isatty(STDOUT_FILENO) != 1) {
    return report_usage("watch without --once needs a terminal as its output; use --once");
  }
  auto link = OrchestratorLink::connect(OrchestratorLink::IfNone::kStart);
  if (!link) return report_failure(link.error());
  if (!once) return watch_live(*link, *id);
  auto screen = link->call(protocol::ScreenRead{*id, false});
  if (!screen) return report_failure(screen.error());
  write_all(printable(screen->content.value_or(""), true) + "\n");
  return kOk;
}

}  // namespace kelto::orchestrator::cli
