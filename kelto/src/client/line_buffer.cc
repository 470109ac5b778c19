#include "client/line_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelto::client {

LineBuffer::LineBuffer() {
  reallocate(kInitialCapacity);
}

asio::mutable_buffer LineBuffer::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = scanned_ = 0;
    if (capacity_ > kKeptCapacity && last_line_ < kKeptCapacity) reallocate(kInitialCapacity);
  }
  if (capacity_ - end_ < kReadSize) {
    const std::size_t unread = end_ - begin_;
    if (begin_ > 0) {
      // Only a partial line is left; moving it to the front happens once per completed line,
      // not once per read, because begin_ stays at 0 while one long line keeps arriving.
      std::memmove(data_.get(), data_.get() + begin_, unread);
      scanned_ -= begin_;
      begin_ = 0;
      end_ = unread;
    }
    if (capacity_ - end_ < kReadSize) reallocate(std::max(capacity_ * 2, end_ + kReadSize));
  }
  return asio::buffer(data_.get() + end_, capacity_ - end_);
}

void LineBuffer::commit(std::size_t bytes) {
  end_ += std::min(bytes, capacity_ - end_);
}

std::optional<std::string_view> LineBuffer::next_line() {
  const std::size_t from = std::max(begin_, scanned_);
  const void* feed = std::memchr(data_.get() + from, '\n', end_ - from);
  if (feed == nullptr) {
    scanned_ = end_;
    return std::nullopt;
  }
  const std::size_t stop =
      static_cast<std::size_t>(static_cast<const char*>(feed) - data_.get()) + 1;
  std::string_view line(data_.get() + begin_, stop - begin_);
  last_line_ = stop - begin_;
  begin_ = scanned_ = stop;
  return line;
}

std::optional<std::string_view> LineBuffer::rest() {
  if (begin_ == end_) return std::nullopt;
  std::string_view tail(data_.get() + begin_, end_ - begin_);
  begin_ = scanned_ = end_;
  return tail;
}

std::optional<LineBuffer::TerminatedLine> LineBuffer::next_terminated_line() {
  std::optional<std::string_view> line = next_line();
  if (!line) return std::nullopt;
  char* const data = data_.get() + (line->data() - data_.get());
  const std::size_t size = line->size() - 1;
  data[size] = '\0';
  return TerminatedLine{data, size};
}

std::optional<LineBuffer::TerminatedLine> LineBuffer::terminated_rest() {
  std::optional<std::string_view> tail = rest();
  if (!tail) return std::nullopt;
  char* const data = data_.get() + (tail->data() - data_.get());
  // The spare bytes past the capacity hold this NUL even when the tail fills the storage.
  data[tail->size()] = '\0';
  return TerminatedLine{data, tail->size()};
}

// The unread bytes are at the front (begin_ is 0), and growing keeps them where they are:
// realloc then moves a large block's pages rather than copying them into new ones, each of which
// would be faulted in again. The bytes beyond are left uninitialised: a read fills them anyway.
void LineBuffer::reallocate(std::size_t capacity) {
  if (end_ == 0) {
    data_.reset();
    data_.reset(static_cast<char*>(std::malloc(capacity + kSpareBytes)));
    if (!data_) throw std::bad_alloc();
  } else {
    void* grown = std::realloc(data_.get(), capacity + kSpareBytes);
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(static_cast<char*>(grown));
  }
  capacity_ = capacity;
}

}  // namespace kelto::client
