// Small blocks come from the C heap. A block of kLargeFrom bytes or more is a mapping of its own,
// aligned to and sized in 2 MiB units and marked for huge pages: on Linux a first large reply
// then takes a few page faults instead of one per 4 KiB. Growing such a block moves its pages
// into the front of a larger mapping, so no byte is copied and huge pages stay whole.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/block_memory.h"

namespace kelto::client::block_memory {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeFrom = kHugePage;

bool is_large(std::size_t size) {
  return size >= kLargeFrom;
}

std::size_t mapped_size(std::size_t size) {
  return (size + kHugePage - 1) & ~(kHugePage - 1);
}

// An anonymous mapping of mapped_size(size) bytes starting on a 2 MiB boundary: over-allocate by
// one huge page and unmap what lies outside the aligned range.
char* map_large(std::size_t size) {
  const std::size_t length = mapped_size(size);
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned != start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end != aligned + length) {
    ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
  auto* block = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, length, MADV_HUGEPAGE);  // a hint: without huge pages the block still works
#endif
  return block;
}

}  // namespace

char* allocate(std::size_t size) {
  if (is_large(size)) return map_large(size);
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

char* grow(char* block, std::size_t size, std::size_t new_size, std::size_t kept) {
  if (!is_large(new_size)) {
    auto* grown = static_cast<char*>(std::realloc(block, new_size));
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
  }
  if (is_large(size) && mapped_size(new_size) == mapped_size(size)) return block;
  char* const grown = map_large(new_size);
  if (is_large(size)) {
    // Moves the old pages over the front of the new mapping, which unmaps what was there.
    void* moved =
        ::mremap(block, mapped_size(size), mapped_size(size), MREMAP_MAYMOVE | MREMAP_FIXED, grown);
    if (moved == MAP_FAILED) {
      ::munmap(grown, mapped_size(new_size));
      throw std::bad_alloc();
    }
  } else {
    std::memcpy(grown, block, kept);
    std::free(block);
  }
  return grown;
}

void release(char* block, std::size_t size) noexcept {
  if (is_large(size)) {
    if (block != nullptr) ::munmap(block, mapped_size(size));
  } else {
    std::free(block);
  }
}

}  // namespace kelto::client::block_memory
