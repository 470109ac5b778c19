#include "orchestrator/pattern_work.h"

#include <algorithm>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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
  if (state_->waiting.empty()) {
    ++state_->count;
    return;
  }
  FreeTurns::Waiter* next = state_->waiting.front();
  state_->waiting.pop_front();
  next->granted = true;
  next->timer->cancel();
}

namespace {

// A place in the queue for a turn, left when the wait ends however it ends (also when its frame
// is destroyed at shutdown).
class Queued {
 public:
  Queued(FreeTurns& turns, CancelScope& scope, asio::steady_timer& timer)
      : turns_(turns), scope_(scope), timer_(timer), waiter_{&timer} {
    turns_.waiting.push_back(&waiter_);
    scope_.notifier().add(&timer_);
  }
  ~Queued() {
    scope_.notifier().remove(&timer_);
    if (waiter_.granted) return;
    turns_.waiting.erase(std::find(turns_.waiting.begin(), turns_.waiting.end(), &waiter_));
  }
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;

  bool granted() const { return waiter_.granted; }

 private:
  FreeTurns& turns_;
  CancelScope& scope_;
  asio::steady_timer& timer_;
  FreeTurns::Waiter waiter_;
};

}  // namespace

asio::awaitable<std::optional<PatternWork::Turn>> PatternWork::turn(CancelScope& scope) {
  auto state = turns_;
  if (state->count > 0 && state->waiting.empty()) {
    --state->count;
    co_return Turn(std::move(state));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  bool granted = false;
  {
    Queued queued(*state, scope, timer);
    while (!queued.granted() && !scope.cancelled()) {
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      timer.expires_at(Clock::time_point::max());
    }
    granted = queued.granted();
  }
  // A turn given at the moment of cancelling is taken all the same, and goes back at once.
  if (!granted) co_return std::nullopt;
  co_return Turn(std::move(state));
}

bool PatternWork::on_loop(std::chrono::nanoseconds estimate) {
  if (estimate >= kOnLoopCost) return false;
  const auto now = Clock::now();
  if (now - window_start_ >= kOnLoopWindow) {
    window_start_ = now;
    window_spent_ = {};
  }
  if (window_spent_ + estimate > kOnLoopShare) return false;
  window_spent_ += estimate;
  return true;
}

}  // namespace kelto::orchestrator
