#include "client/request_queue.h"

#include <asio/post.hpp>

namespace kelto::client {

bool RequestQueue::push(std::string&& line) {
  std::unique_lock lock(mutex_);
  if (count_ == kCapacity && !closed_) {
    ++blocked_callers_;
    room_.wait(lock, [this] { return count_ < kCapacity || closed_; });
    --blocked_callers_;
  }
  if (closed_) return false;
  ring_[(head_ + count_) % kCapacity] = std::move(line);
  ++count_;
  resume_writer();
  return true;
}

RequestQueue::Take RequestQueue::take_all(std::vector<std::string>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  if (closed_ && count_ == 0) return Take::kClosed;
  if (count_ == 0) return Take::kEmpty;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move(ring_[(head_ + i) % kCapacity]));
  head_ = 0;
  count_ = 0;
  if (blocked_callers_ > 0) room_.notify_all();
  return Take::kTaken;
}

void RequestQueue::park(WriterWake writer) {
  std::lock_guard lock(mutex_);
  parked_writer_.emplace(std::move(writer));
  if (closed_ || count_ > 0) resume_writer();
}

void RequestQueue::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) % kCapacity] = std::string();
  count_ = 0;
  room_.notify_all();
  resume_writer();
}

void RequestQueue::resume_writer() {
  // Callers post under the lock so that no post can race with the runtime's destruction: the
  // reader's end closes this queue, under this lock, before the io_context goes away.
  if (!parked_writer_) return;
  asio::post(std::move(*parked_writer_));
  parked_writer_.reset();
}

}  // namespace kelto::client
