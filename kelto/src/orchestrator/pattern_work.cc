#include "orchestrator/pattern_work.h"

#include <algorithm>
#include <thread>

namespace kelto::orchestrator {

namespace {

// A few threads: enough that one slow match does not hold up the others, few enough to leave
// the machine's other cores to the programs in the terminals.
size_t work_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

}  // namespace

PatternWork::PatternWork()
    : threads_(work_threads()), pool_(threads_), turns_(std::make_shared<FreeTurns>()) {
  turns_->count = threads_ + 1;
}

PatternWork::Turn::~Turn() {
  if (!state_) return;
  ++state_->count;
  state_->freed.notify();
}

asio::awaitable<std::optional<PatternWork::Turn>> PatternWork::turn(CancelScope& scope) {
  auto state = turns_;
  while (state->count == 0) {
    if (scope.cancelled()) co_return std::nullopt;
    co_await wait_any({&state->freed, &scope.notifier()}, Clock::time_point::max());
  }
  --state->count;
  co_return Turn(std::move(state));
}

}  // namespace kelto::orchestrator
