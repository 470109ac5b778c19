#include "client/line_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "client/block_memory.h"

namespace kelto::client {

LineBuffer::Storage::~Storage() { block_memory::release(bytes, size); }

LineBuffer::LineBuffer() : storage_(std::make_shared<Storage>()) {
  reallocate(kInitialCapacity);
}

asio::mutable_buffer LineBuffer::prepare() {
  const bool shared = is_shared();
  if (begin_ == end_ && !shared) {
    begin_ = end_ = scanned_ = 0;
    if (capacity_ > kKeptCapacity && last_line_ < kKeptCapacity) reallocate(kInitialCapacity);
  }
  if (capacity_ - end_ < kReadSize) {
    if (shared) {
      // The bytes before begin_ are still seen by a holder: neither moved nor freed.
      move_to_new_storage();
    } else {
      const std::size_t unread = end_ - begin_;
      if (begin_ > 0) {
        // Only a partial line is left; moving it to the front happens once per completed line,
        // not once per read, because begin_ stays at 0 while one long line keeps arriving.
        std::memmove(data_, data_ + begin_, unread);
        scanned_ -= begin_;
        begin_ = 0;
        end_ = unread;
      }
      if (capacity_ - end_ < kReadSize) reallocate(std::max(capacity_ * 2, end_ + kReadSize));
    }
  }
  return asio::buffer(data_ + end_, capacity_ - end_);
}

void LineBuffer::commit(std::size_t bytes) {
  end_ += std::min(bytes, capacity_ - end_);
}

std::optional<std::string_view> LineBuffer::next_line() {
  const std::size_t from = std::max(begin_, scanned_);
  const void* feed = std::memchr(data_ + from, '\n', end_ - from);
  if (feed == nullptr) {
    scanned_ = end_;
    return std::nullopt;
  }
  const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(feed) - data_) + 1;
  std::string_view line(data_ + begin_, stop - begin_);
  last_line_ = stop - begin_;
  begin_ = scanned_ = stop;
  return line;
}

std::optional<std::string_view> LineBuffer::rest() {
  if (begin_ == end_) return std::nullopt;
  std::string_view tail(data_ + begin_, end_ - begin_);
  begin_ = scanned_ = end_;
  return tail;
}

std::optional<LineBuffer::TerminatedLine> LineBuffer::next_terminated_line() {
  std::optional<std::string_view> line = next_line();
  if (!line) return std::nullopt;
  char* const data = data_ + (line->data() - data_);
  const std::size_t size = line->size() - 1;
  data[size] = '\0';
  return TerminatedLine{data, size};
}

std::optional<LineBuffer::TerminatedLine> LineBuffer::terminated_rest() {
  std::optional<std::string_view> tail = rest();
  if (!tail) return std::nullopt;
  char* const data = data_ + (tail->data() - data_);
  // The spare bytes past the capacity hold this NUL even when the tail fills the storage.
  data[tail->size()] = '\0';
  return TerminatedLine{data, tail->size()};
}

std::shared_ptr<const char> LineBuffer::share() {
  storage_->holders.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const char>(data_, [storage = storage_](const char*) {
    storage->holders.fetch_sub(1, std::memory_order_release);
  });
}

bool LineBuffer::is_shared() const {
  return storage_->holders.load(std::memory_order_acquire) > 0;
}

// The unread bytes are at the front (begin_ is 0), and growing keeps them where they are: a
// large block's pages are then moved rather than copied into new ones, each of which would be
// faulted in again. The bytes beyond are left uninitialised: a read fills them anyway.
void LineBuffer::reallocate(std::size_t capacity) {
  Storage& storage = *storage_;
  const std::size_t size = capacity + kSpareBytes;
  if (end_ == 0) {
    // Nothing is released twice should the allocation throw.
    block_memory::release(std::exchange(storage.bytes, nullptr), std::exchange(storage.size, 0));
    storage.bytes = block_memory::allocate(size);
  } else {
    storage.bytes = block_memory::grow(storage.bytes, storage.size, size, end_);
  }
  storage.size = size;
  data_ = storage.bytes;
  capacity_ = capacity;
}

// Leaves the shared storage to its holders and carries on in new storage, which starts with the
// unread bytes and has room for a read after them.
void LineBuffer::move_to_new_storage() {
  const std::size_t unread = end_ - begin_;
  const std::size_t capacity = std::max(kInitialCapacity, 2 * unread + kReadSize);
  auto fresh = std::make_shared<Storage>();
  fresh->bytes = block_memory::allocate(capacity + kSpareBytes);
  fresh->size = capacity + kSpareBytes;
  std::memcpy(fresh->bytes, data_ + begin_, unread);
  scanned_ = std::max(scanned_, begin_) - begin_;
  begin_ = 0;
  end_ = unread;
  storage_ = std::move(fresh);
  data_ = storage_->bytes;
  capacity_ = capacity;
}

}  // namespace kelto::client
