// Memory for the reader's input buffer. A large reply is read into one block that grows as the
// reply arrives; where the system offers it, a large block is backed by 2 MiB pages, so that a
// first large reply faults its memory in a few pages at a time rather than thousands of 4 KiB
// ones, and growing a block moves its pages instead of copying its bytes.
#pragma once

#include <cstddef>

namespace kelto::client::block_memory {

// A block of `size` bytes, left uninitialised. Throws std::bad_alloc.
char* allocate(std::size_t size);

// The block of `size` bytes grown to `new_size`, with its first `kept` bytes unchanged; the old
// block is gone. Throws std::bad_alloc, leaving the old block as it was.
char* grow(char* block, std::size_t size, std::size_t new_size, std::size_t kept);

// Gives back a block of `size` bytes; null is allowed.
void release(char* block, std::size_t size) noexcept;

}  // namespace kelto::client::block_memory
