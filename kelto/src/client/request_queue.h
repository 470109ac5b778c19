// The bounded FIFO between the callers of one connection and its writer task. Callers block
// while it is full; the writer parks on it while it is empty and is resumed by the next push.
// The queue holds the encoded request lines, moved in and out (no copy); the callers' reply slots
// are in the pending-reply table already. A caller that finds nothing queued and the writer idle
// may instead claim the pipe and write its own request; while it does, the writer stays parked, so
// lines never interleave and later requests still go out after it.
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

  // Writer side: moves every queued request, oldest first, into `out` (which is cleared). kTaken
  // also when only the unwritten end of a direct write waits (then `out` is empty).
  Take take_all(std::vector<std::string>& out);
  // Writer side, after kTaken: the unwritten end of a direct write, to be written first.
  std::string take_unwritten();

  // Caller side: true when nothing is queued, the writer is idle, no one else writes directly
  // and the queue is open; the caller then writes its line itself and must call release_direct.
  bool try_claim_direct();
  // Ends a direct write. `unwritten` is what the pipe did not take at once; the writer sends it
  // before any queued request.
  void release_direct(std::string unwritten);

  // Writer side: completes once a request is queued or the queue is closed. While it waits the
  // writer's coroutine is held here rather than in the io_context; close() releases it.
  asio::awaitable<void> async_wait_for_requests() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](WriterWake writer) { park(std::move(writer)); }, asio::use_awaitable);
  }

  // Drops every queued request, refuses later pushes and direct writes,
  // wakes blocked callers and resumes a parked writer so that it can end. Idempotent. Returns
  // only once no direct write is under way, so the pipe may be closed afterwards.
  void close();

 private:
  using WriterWake = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  void park(WriterWake writer);
  void resume_writer();  // mutex_ held

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable direct_done_;
  std::array<std::string, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t blocked_callers_ = 0;
  bool closed_ = false;
  bool writer_busy_ = false;    // between a take_all that took something and the next one
  bool direct_active_ = false;  // a caller is writing on the pipe itself
  std::string unwritten_;
  std::optional<WriterWake> parked_writer_;
};

}  // namespace kelto::client
