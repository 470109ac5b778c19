// Pattern work that could hold the event loop for long (compiling a large pattern, matching over
// a long text or a slow pattern) runs on threads of its own, while the loop goes on serving every
// other connection and terminal. The work only ever sees what it owns: a copy of the text made on
// the loop, and the compiled pattern, which RE2 lets several threads use at once. The screens and
// sessions stay the loop's. Short work stays on the loop, where handing it over would cost more
// than doing it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "orchestrator/cancel_scope.h"
#include "orchestrator/deadline.h"
#include "orchestrator/notifier.h"
#include "orchestrator/screen/screen.h"

namespace kelto::orchestrator {

// The turns not taken, and who waits for one, first come first served: a turn that comes free
// wakes one waiter, not all of them.
struct FreeTurns {
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  size_t count = 0;
  std::deque<Waiter*> waiting;
};

class PatternWork {
 public:
  // Work expected to take less than this runs on the loop, as long as such work has taken less
  // than kOnLoopShare of the last kOnLoopWindow: a burst of small matches (a thousand waits
  // starting at once) goes to the threads once it has had its share.
  static constexpr auto kOnLoopCost = std::chrono::microseconds(500);
  static constexpr auto kOnLoopShare = std::chrono::milliseconds(2);
  static constexpr auto kOnLoopWindow = std::chrono::milliseconds(10);

  PatternWork();
  PatternWork(const PatternWork&) = delete;
  PatternWork& operator=(const PatternWork&) = delete;

  // The right to hold a copy of a text for work off the loop. Only a few exist at once (one per
  // thread and one waiting), so that copies of long histories are made only when a thread is
  // about to take them, however many requests ask.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<FreeTurns> state) : state_(std::move(state)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    ~Turn();

   private:
    std::shared_ptr<FreeTurns> state_;
  };
  // Waits for a turn; nothing when `scope` is cancelled first.
  asio::awaitable<std::optional<Turn>> turn(CancelScope& scope);

  // Runs `function` (moved from) on a work thread and resumes the caller on its own executor with
  // the result. No coroutine frame lives on two threads: only the plain function crosses. The
  // functions of run() and match() are taken by reference, named in the caller's frame: g++ 12
  // destroys a closure passed by value to a coroutine twice.
  template <class Function>
  asio::awaitable<std::invoke_result_t<Function&>> run(Function& function);

  // Takes `snapshot()` on the loop and gives `match(snapshot)`: on the loop when `estimate`
  // is below kOnLoopCost (within the loop's share), otherwise on a work thread, with the snapshot
  // taken once a turn is free. Nothing when `scope` is cancelled while waiting for the turn.
  template <class Snapshot, class Match>
  auto match(CancelScope& scope, std::chrono::nanoseconds estimate, Snapshot& snapshot,
             const Match& match)
      -> asio::awaitable<std::optional<std::invoke_result_t<const Match&, decltype(snapshot())&>>>;

  // Work has been handed to the threads and has not finished there (including the hand-back of
  // its result, after which it touches nothing of the loop's).
  bool busy() const { return *unfinished_ > 0; }

 private:
  // Whether work of `estimate` runs on the loop; counts it when it does.
  bool on_loop(std::chrono::nanoseconds estimate);

  size_t threads_;
  asio::thread_pool pool_;
  std::shared_ptr<FreeTurns> turns_;
  std::shared_ptr<std::atomic<size_t>> unfinished_ = std::make_shared<std::atomic<size_t>>(0);
  Clock::time_point window_start_;
  std::chrono::nanoseconds window_spent_{};
};

// About how long the text of `screen` is (with its scrollback when `history`), before it is
// made: each line's columns and its line feed.
inline size_t likely_text_bytes(const Screen& screen, bool history) {
  const size_t lines = screen.rows() + (history ? screen.scrollback_lines() : 0);
  return lines * (size_t{screen.cols()} + 1);
}

template <class Function>
asio::awaitable<std::invoke_result_t<Function&>> PatternWork::run(Function& function) {
  using Result = std::invoke_result_t<Function&>;
  auto initiate = [this](auto handler, Function work) {
    ++*unfinished_;
    asio::post(pool_, [unfinished = unfinished_, handler = std::move(handler),
                       work = std::move(work)]() mutable {
      Result result = work();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      --*unfinished;
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiate, asio::use_awaitable, std::move(function));
}

template <class Snapshot, class Match>
auto PatternWork::match(CancelScope& scope, std::chrono::nanoseconds estimate, Snapshot& snapshot,
                        const Match& match)
    -> asio::awaitable<std::optional<std::invoke_result_t<const Match&, decltype(snapshot())&>>> {
  if (on_loop(estimate)) {
    auto taken = snapshot();
    co_return match(taken);
  }
  auto turn = co_await this->turn(scope);
  if (!turn) co_return std::nullopt;
  auto work = [taken = snapshot(), match]() mutable { return match(taken); };
  co_return co_await run(work);
}

}  // namespace kelto::orchestrator
