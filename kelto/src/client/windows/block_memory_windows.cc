// Blocks from the C heap: it already grows a large block in place where it can.
#include <cstdlib>
#include <new>

#include "client/block_memory.h"

namespace kelto::client::block_memory {

char* allocate(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

char* grow(char* block, std::size_t, std::size_t new_size, std::size_t) {
  auto* grown = static_cast<char*>(std::realloc(block, new_size));
  if (grown == nullptr) throw std::bad_alloc();
  return grown;
}

void release(char* block, std::size_t) noexcept {
  std::free(block);
}

}  // namespace kelto::client::block_memory
