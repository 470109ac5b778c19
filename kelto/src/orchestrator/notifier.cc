#include "orchestrator/notifier.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto::orchestrator {

void Notifier::notify() {
  // cancel() only queues the waiter's completion, so the list is not changed under our feet.
  for (asio::steady_timer* waiter : waiters_) waiter->cancel();
}

void Notifier::remove(asio::steady_timer* waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    *it = waiters_.back();
    waiters_.pop_back();
  }
}

namespace {

// Keeps a waiter registered with its sources exactly as long as the wait lasts, also when the
// coroutine frame is destroyed while suspended. Null sources are skipped.
class Registration {
 public:
  Registration(std::span<Notifier* const> sources, asio::steady_timer& timer)
      : sources_(sources), timer_(timer) {
    for (Notifier* source : sources_) {
      if (source != nullptr) source->add(&timer_);
    }
  }
  ~Registration() {
    for (Notifier* source : sources_) {
      if (source != nullptr) source->remove(&timer_);
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::span<Notifier* const> sources_;
  asio::steady_timer& timer_;
};

}  // namespace

asio::awaitable<void> wait_any(NotifierSet sources, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Registration registration(sources, timer);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> wait_any(std::span<Notifier* const> sources, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Registration registration(sources, timer);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace kelto::orchestrator
