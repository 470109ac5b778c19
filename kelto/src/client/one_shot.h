// A value handed from one thread to another exactly once. The receiving thread blocks cheaply
// (an atomic wait, no allocation) and may destroy the slot as soon as wait() returns: the
// completing thread marks the slot released as its very last access.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace kelto::client {

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Called at most once.
  void complete(T value) {
    value_.emplace(std::move(value));
    state_.store(kPublished, std::memory_order_release);
    state_.notify_one();
    state_.store(kReleased, std::memory_order_release);
  }

  // Blocks until complete() has run, then moves the value out.
  T wait() {
    state_.wait(kEmpty, std::memory_order_acquire);
    // Woken between the two stores: the completer is inside notify_one() and still touches
    // state_, so the slot must not go away yet. That window is a few instructions long.
    while (state_.load(std::memory_order_acquire) != kReleased) std::this_thread::yield();
    return std::move(*value_);
  }

 private:
  enum : uint32_t { kEmpty, kPublished, kReleased };
  std::atomic<uint32_t> state_{kEmpty};
  std::optional<T> value_;
};

}  // namespace kelto::client
