#include "client/decode_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/line_buffer.h"

namespace kelto::client {
namespace {

// Room is reused only once nobody holds what was decoded into it: a string still held is never
// overwritten, by the next reply or after the room is given back.
TEST(DecodeSpace, ReusesRoomNobodyHoldsAndNeverWritesWhereAHolderLooks) {
  DecodeSpace space;
  const std::size_t size = LineBuffer::kKeptCapacity * 4;
  protocol::DecodeRoom first = space.take(size);
  std::memset(first.bytes, 'a', size);
  const char* const first_bytes = first.bytes;
  first = {};
  EXPECT_EQ(space.take(size).bytes, first_bytes);  // nobody held it

  protocol::DecodeRoom held = space.take(size);
  std::memset(held.bytes, 'h', size);
  protocol::DecodeRoom next = space.take(size / 2);
  EXPECT_NE(next.bytes, held.bytes);
  std::memset(next.bytes, 'n', size / 2);
  space.trim();  // after a short line: the large room goes, unless someone holds it
  protocol::DecodeRoom after = space.take(16);
  std::memset(after.bytes, 'x', 16);
  EXPECT_EQ(std::string(held.block.get(), size), std::string(size, 'h'));
  EXPECT_EQ(std::string(next.block.get(), size / 2), std::string(size / 2, 'n'));
}

}  // namespace
}  // namespace kelto::client
