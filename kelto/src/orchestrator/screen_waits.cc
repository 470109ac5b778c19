#include "orchestrator/screen_waits.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace kelto::orchestrator {

namespace {

// Checks may take this much beyond their share of the output's time, so that a terminal whose
// waits have just begun is checked at once.
constexpr auto kHeadStart = std::chrono::milliseconds(2);
// How long a screen whose waits have used up their share must stay as it is to be checked.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// Which of `patterns` match `text`.
std::vector<char> match_each(const std::vector<Pattern>& patterns, const std::string& text) {
  std::vector<char> found(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) found[i] = patterns[i].search(text);
  return found;
}

}  // namespace

struct ScreenWaits::Terminal {
  uint32_t id = 0;
  std::weak_ptr<Session> session;
  std::vector<Wait*> waits;
  Notifier added;
  Clock::duration output_before{};  // the session's output work when its checks began
  Clock::duration checking{};       // what the checks have taken since
  Clock::duration last_check{};
  std::shared_ptr<CancelScope> scope = CancelScope::make();  // never cancelled
};

namespace {

// The checking a terminal's output has earned: a share of the time the output took to reach
// the screen since its checks began.
Clock::duration earned(const ScreenWaits::Terminal& terminal, const Session& session) {
  return (session.output_work() - terminal.output_before) / 4 + kHeadStart;
}

}  // namespace

ScreenWaits::ScreenWaits(asio::io_context& context, PatternWork& work)
    : context_(context), work_(work) {}

void ScreenWaits::add(const std::shared_ptr<Session>& session, Wait& wait) {
  auto& slot = terminals_[session->id()];
  if (slot) {
    slot->waits.push_back(&wait);
    slot->added.notify();
    return;
  }
  auto terminal = std::make_shared<Terminal>();
  terminal->id = session->id();
  terminal->session = session;
  terminal->output_before = session->output_work();
  terminal->waits.push_back(&wait);
  slot = terminal;
  asio::co_spawn(context_, check_loop(std::move(terminal)), asio::detached);
}

void ScreenWaits::remove(const Session& session, Wait& wait) {
  const auto found = terminals_.find(session.id());
  if (found == terminals_.end()) return;
  auto& waits = found->second->waits;
  waits.erase(std::remove(waits.begin(), waits.end(), &wait), waits.end());
  if (waits.empty()) {
    found->second->added.notify();  // its loop ends
    terminals_.erase(found);
  }
}

bool ScreenWaits::known_unmatched(const Session& session, const Pattern& pattern,
                                  uint64_t version) const {
  const auto found = terminals_.find(session.id());
  if (found == terminals_.end()) return false;
  const auto& waits = found->second->waits;
  return std::any_of(waits.begin(), waits.end(), [&](const Wait* wait) {
    return !wait->matched && wait->version == version && wait->pattern.same_as(pattern);
  });
}

asio::awaitable<void> ScreenWaits::check_loop(std::shared_ptr<Terminal> terminal) {
  while (!terminal->waits.empty()) {
    auto session = terminal->session.lock();
    if (!session) break;
    const Screen& screen = session->screen();
    const bool unseen =
        std::any_of(terminal->waits.begin(), terminal->waits.end(),
                    [&](const Wait* wait) { return wait->version != screen.version(); });
    if (session->closed() || !session->running()) {
      // The last screen, with everything the program wrote, is checked before the waits learn
      // that it ended.
      if (!session->closed() && unseen) co_await check(*terminal, *session);
      for (Wait* wait : std::vector<Wait*>(terminal->waits)) wait->woken.notify();
      break;
    }
    if (!unseen) {
      co_await wait_any({&session->changes(), &terminal->added}, Clock::time_point::max());
      continue;
    }
    if (terminal->checking > earned(*terminal, *session)) {
      // More output earns more checking. Meanwhile the screen is looked at again after a while,
      // not at every change, and checked then if it has stayed as it was: the output has
      // stopped, or comes slowly enough for the checks to keep up.
      // The end of the program or of the terminal is noticed within kQuiet meanwhile.
      const uint64_t seen = screen.version();
      const auto until =
          Clock::now() + std::max<Clock::duration>(kQuiet, 10 * terminal->last_check);
      while (Clock::now() < until && !terminal->waits.empty() && !session->closed() &&
             session->running()) {
        co_await wait_any({&terminal->added}, std::min(until, Clock::now() + kQuiet));
      }
      if (terminal->waits.empty() || session->closed() || !session->running()) continue;
      const bool quiet = screen.version() == seen;
      if (!quiet && terminal->checking > earned(*terminal, *session)) continue;
    }
    co_await check(*terminal, *session);
  }
  const auto found = terminals_.find(terminal->id);
  if (found != terminals_.end() && found->second == terminal) terminals_.erase(found);
}

asio::awaitable<void> ScreenWaits::check(Terminal& terminal, Session& session) {
  const Screen& screen = session.screen();
  const uint64_t version = screen.version();
  std::vector<Pattern> patterns;
  for (const Wait* wait : terminal.waits) {
    if (wait->version == version) continue;
    const auto same = [&](const Pattern& pattern) { return pattern.same_as(wait->pattern); };
    if (std::none_of(patterns.begin(), patterns.end(), same)) patterns.push_back(wait->pattern);
  }
  const size_t bytes = likely_text_bytes(screen, false);
  std::chrono::nanoseconds estimate{};
  for (const Pattern& pattern : patterns) estimate += pattern.estimated_cost(bytes);

  struct Checked {
    std::string text;
    std::vector<char> found;
    Clock::duration took;
  };
  auto snapshot = [&] { return screen.text(); };
  const auto match = [patterns](std::string& text) {
    const auto began = Clock::now();
    std::vector<char> found = match_each(patterns, text);
    return Checked{std::move(text), std::move(found), Clock::now() - began};
  };
  auto checked = co_await work_.match(*terminal.scope, estimate, snapshot, match);
  if (!checked) co_return;
  terminal.checking += checked->took;
  terminal.last_check = checked->took;

  // Waits may have gone, or come, while the match ran off the loop.
  std::vector<Wait*> matched;
  for (Wait* wait : terminal.waits) {
    if (wait->version == version) continue;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!patterns[i].same_as(wait->pattern)) continue;
      wait->version = version;
      if (checked->found[i]) matched.push_back(wait);
      break;
    }
  }
  for (Wait* wait : matched) {
    wait->matched = true;
    wait->text = checked->text;
    wait->woken.notify();
  }
}

}  // namespace kelto::orchestrator
