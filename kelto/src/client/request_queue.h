// The bounded FIFO between the callers of one connection and its writer task. Callers block
// while it is full; the writer parks on it while it is empty and is resumed by the next push.
// The queue holds the encoded request lines, moved in and out (no copy); the callers' reply slots
// are in the pending-reply table already.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto::client {

class RequestQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  enum class Take { kTaken, kEmpty, kClosed };

  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Caller side. Blocks while kCapacity requests are queued. Returns false, without queueing,
  // once the queue is closed.
  // `line` is one encoded request, line feed included.
  bool push(std::string&& line);

  // Writer side: moves every queued request, oldest first, into `out` (which is cleared).
  Take take_all(std::vector<std::string>& out);

  // Writer side: completes once a request is queued or the queue is closed. While it waits the
  // writer's coroutine is held here rather than in the io_context; close() releases it.
  asio::awaitable<void> async_wait_for_requests() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](WriterWake writer) { park(std::move(writer)); }, asio::use_awaitable);
  }

  // Drops every queued request, refuses later pushes, wakes blocked callers and resumes a parked
  // writer so that it can end. Idempotent.
  void close();

 private:
  using WriterWake = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  void park(WriterWake writer);
  void resume_writer();  // mutex_ held

  std::mutex mutex_;
  std::condition_variable room_;
  std::array<std::string, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t blocked_callers_ = 0;
  bool closed_ = false;
  std::optional<WriterWake> parked_writer_;
};

}  // namespace kelto::client
