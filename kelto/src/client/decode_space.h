// Room for the long escaped strings of replies, decoded out of their lines (flat_reply.h). The
// room is reused by the next such reply once nobody holds the strings of the last, so that a run
// of large replies does not fault fresh pages in each time, and it comes from block_memory, which
// backs a large block with huge pages. Room larger than LineBuffer::kKeptCapacity is given back
// by trim(), which the reader calls after a short line: one huge reply does not stay resident for
// the connection's lifetime.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "protocol/flat_reply.h"

namespace kelto::client {

class DecodeSpace final : public protocol::DecodeRooms {
 public:
  protocol::DecodeRoom take(std::size_t size) override;
  void trim();

 private:
  struct Storage {
    ~Storage();
    char* bytes = nullptr;
    std::size_t size = 0;
    // Holders of the strings decoded into it. Each lets go with a release, which take()'s
    // acquire pairs with before it writes there again.
    std::atomic<std::size_t> holders = 0;
  };

  std::shared_ptr<Storage> storage_;
};

}  // namespace kelto::client
