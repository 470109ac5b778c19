// The reader's input buffer: bytes read from the pipe go straight into it, and it hands out the
// complete lines they hold. A read gets all the free room, at least kReadSize bytes; a line
// longer than the room makes the storage grow geometrically, so a line of any length is held
// whole and each byte is scanned for the line feed once. The storage keeps kSpareBytes beyond its
// capacity, so that a line can be handed out NUL-terminated and padded for parsing in place.
// The lines handed out can be shared: they then stay where they are for as long as a holder
// keeps them, and the buffer reads on into room no holder sees, or into new storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/buffer.hpp>

namespace kelto::client {

class LineBuffer {
 public:
  static constexpr std::size_t kReadSize = 8192;
  // Room for a partial line plus a full read without growing.
  static constexpr std::size_t kInitialCapacity = 2 * kReadSize;
  // Storage larger than this is given back once it holds no unread byte and the last line was
  // short, so that one huge reply does not stay resident for the connection's lifetime, while a
  // run of huge replies does not pay for growing the storage (and faulting its pages) each time.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  // Never read into: room for the NUL that replaces a missing line feed and for readers that
  // scan a few bytes past it.
  static constexpr std::size_t kSpareBytes = 32;

  // A line for parsing in place: data[size] is NUL (where the line feed was, which `size`
  // excludes) and kSpareBytes - 1 readable bytes follow it.
  struct TerminatedLine {
    char* data;
    std::size_t size;
  };

  LineBuffer();

  // Room for the next read. Invalidates the lines handed out so far.
  asio::mutable_buffer prepare();
  void commit(std::size_t bytes);

  // The next complete line, line feed included; valid until the next prepare().
  std::optional<std::string_view> next_line();
  // At end of stream: the bytes after the last line feed, if any.
  std::optional<std::string_view> rest();

  // The same two, each line handed out as a TerminatedLine.
  std::optional<TerminatedLine> next_terminated_line();
  std::optional<TerminatedLine> terminated_rest();

  // Shares the storage of the lines handed out so far: they stay valid, unchanged, for as long as
  // the returned pointer (or a copy of it) lives, whatever this buffer reads next.
  std::shared_ptr<const char> share();

  std::size_t capacity() const { return capacity_; }

 private:
  struct Storage {
    ~Storage();
    char* bytes = nullptr;
    std::size_t size = 0;  // as allocated: the capacity and the spare bytes
    // Holders of shared lines. Each lets go with a release, which the buffer's acquire pairs
    // with before it writes where they were.
    std::atomic<std::size_t> holders = 0;
  };

  bool is_shared() const;
  void reallocate(std::size_t capacity);
  void move_to_new_storage();

  std::shared_ptr<Storage> storage_;
  char* data_ = nullptr;  // storage_->bytes
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;      // first byte not yet handed out
  std::size_t end_ = 0;        // one past the last byte read
  std::size_t scanned_ = 0;    // bytes before this hold no line feed
  std::size_t last_line_ = 0;  // size of the last line handed out
};

}  // namespace kelto::client
