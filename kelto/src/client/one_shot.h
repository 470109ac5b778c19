// A value handed from one thread to another exactly once. The receiving thread may destroy the
// slot as soon as a wait returns: the completing thread notifies under the lock, so it is done
// with the slot before the waiter can see the value.
//
// A mutex and a condition variable rather than an atomic wait: GCC 12's atomic wait on Windows
// can lose a wake-up that lands between the waiter's check and its sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kelto::client {

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Called at most once; the value is made in place from `args`.
  template <class... Args>
  void complete(Args&&... args) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::forward<Args>(args)...);
    done_.store(true, std::memory_order_release);
    ready_.notify_one();
  }

  // Whether complete() has run; takes no lock, so that a caller that reads its own reply can ask
  // after every read at no cost. The value itself is taken only through wait().
  bool ready() const { return done_.load(std::memory_order_acquire); }

  // Blocks until complete() has run, then moves the value out.
  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

  // Blocks until complete() has run or `called_off()` holds; true when the value is in. The
  // condition is tested under the slot's lock, again after each interrupt().
  template <class Condition>
  bool wait_unless(Condition called_off) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value() || called_off(); });
    return value_.has_value();
  }

  // Makes a waiter in wait_unless() test its condition again; set what it tests first.
  void interrupt() {
    std::lock_guard lock(mutex_);
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::atomic<bool> done_{false};  // value_ is in
};

}  // namespace kelto::client
