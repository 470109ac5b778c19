#include "client/decode_space.h"

#include <utility>

#include "client/block_memory.h"
#include "client/line_buffer.h"

namespace kelto::client {

DecodeSpace::Storage::~Storage() {
  block_memory::release(bytes, size);
}

protocol::DecodeRoom DecodeSpace::take(std::size_t size) {
  const bool free = storage_ && storage_->holders.load(std::memory_order_acquire) == 0;
  if (!free || storage_->size < size) {
    // Room still held stays with its holders, who free it when they let go.
    auto fresh = std::make_shared<Storage>();
    fresh->bytes = block_memory::allocate(size);
    fresh->size = size;
    storage_ = std::move(fresh);
  }
  storage_->holders.fetch_add(1, std::memory_order_relaxed);
  return {storage_->bytes,
          std::shared_ptr<const char>(storage_->bytes, [storage = storage_](const char*) {
            storage->holders.fetch_sub(1, std::memory_order_release);
          })};
}

void DecodeSpace::trim() {
  if (storage_ && storage_->size > LineBuffer::kKeptCapacity) storage_.reset();
}

}  // namespace kelto::client
