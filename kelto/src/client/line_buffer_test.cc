#include "client/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::client {
namespace {

// Feeds `chunks` as successive reads and collects every complete line, then the rest.
struct Collected {
  std::vector<std::string> lines;
  std::string rest;
};

Collected feed(LineBuffer& buffer, const std::vector<std::string>& chunks) {
  Collected collected;
  for (const std::string& chunk : chunks) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      asio::mutable_buffer room = buffer.prepare();
      EXPECT_GE(room.size(), LineBuffer::kReadSize);
      const std::size_t bytes = std::min(room.size(), chunk.size() - done);
      std::memcpy(room.data(), chunk.data() + done, bytes);
      buffer.commit(bytes);
      done += bytes;
      while (auto line = buffer.next_line()) collected.lines.emplace_back(*line);
    }
  }
  if (auto rest = buffer.rest()) collected.rest = std::string(*rest);
  return collected;
}

TEST(LineBufferTest, SplitsReadsIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::string long_line = std::string(3 * LineBuffer::kReadSize + 5, 'x') + "\n";
  const Case cases[] = {
      {"one line", {"abc\n"}, {"abc\n"}, ""},
      {"two lines in one read", {"a\nb\n"}, {"a\n", "b\n"}, ""},
      {"line split over reads", {"a", "b", "c\n"}, {"abc\n"}, ""},
      {"split after the line feed", {"a\nb", "c\n"}, {"a\n", "bc\n"}, ""},
      {"empty lines", {"\n\n"}, {"\n", "\n"}, ""},
      {"crlf kept for the decoder", {"a\r\n"}, {"a\r\n"}, ""},
      {"rest without line feed", {"a\nlast"}, {"a\n"}, "last"},
      {"nothing", {}, {}, ""},
      {"line longer than a read", {long_line, "tail"}, {long_line}, "tail"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    LineBuffer buffer;
    const Collected collected = feed(buffer, each.chunks);
    EXPECT_EQ(collected.lines, each.lines);
    EXPECT_EQ(collected.rest, each.rest);
  }
}

// Growing from small storage to large and through several large sizes keeps every byte: the
// line is long enough to pass each way the storage grows, and no two nearby bytes are alike.
TEST(LineBufferTest, LongLineGrowsTheStorageAndIsGivenBackAfterwards) {
  LineBuffer buffer;
  std::string huge(9 * LineBuffer::kKeptCapacity, ' ');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('0' + i % 61);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < huge.size(); at += LineBuffer::kReadSize) {
    chunks.push_back(huge.substr(at, LineBuffer::kReadSize));
  }
  chunks.push_back("\nshort\n");
  const Collected collected = feed(buffer, chunks);
  ASSERT_EQ(collected.lines.size(), 2u);
  EXPECT_EQ(collected.lines[0], huge + "\n");
  EXPECT_EQ(collected.lines[1], "short\n");
  EXPECT_GT(buffer.capacity(), LineBuffer::kKeptCapacity);
  buffer.prepare();
  EXPECT_EQ(buffer.capacity(), LineBuffer::kInitialCapacity);
}

TEST(LineBufferTest, RunOfLongLinesKeepsTheStorage) {
  LineBuffer buffer;
  const std::string huge(3 * LineBuffer::kKeptCapacity, 'h');
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < huge.size(); at += LineBuffer::kReadSize) {
    chunks.push_back(huge.substr(at, LineBuffer::kReadSize));
  }
  chunks.push_back("\n");
  const Collected collected = feed(buffer, chunks);
  ASSERT_EQ(collected.lines.size(), 1u);
  const std::size_t grown = buffer.capacity();
  EXPECT_GT(grown, LineBuffer::kKeptCapacity);
  // The next huge reply finds room at once; only a short line gives the storage back.
  buffer.prepare();
  EXPECT_EQ(buffer.capacity(), grown);
}

TEST(LineBufferTest, PartialLineSurvivesCompaction) {
  LineBuffer buffer;
  // Complete lines fill the room up to a partial line, which must move to the front when the
  // next read needs room, without the storage growing.
  const std::string lines(LineBuffer::kInitialCapacity - 10, '\n');
  const Collected collected = feed(buffer, {lines + "part", "ial\n"});
  ASSERT_EQ(collected.lines.size(), lines.size() + 1);
  EXPECT_EQ(collected.lines.back(), "partial\n");
  EXPECT_EQ(buffer.capacity(), LineBuffer::kInitialCapacity);
}

// Lines handed out for parsing in place end in a NUL where the line feed was, also a last line
// without line feed that fills the whole storage.
TEST(LineBufferTest, TerminatedLinesEndInANulInsteadOfTheLineFeed) {
  LineBuffer buffer;
  const std::string text = "one\ntwo\r\n" + std::string(buffer.capacity() - 9, 'x');
  asio::mutable_buffer room = buffer.prepare();
  ASSERT_EQ(room.size(), text.size());
  std::memcpy(room.data(), text.data(), text.size());
  buffer.commit(text.size());

  std::vector<std::string> lines;
  while (auto line = buffer.next_terminated_line()) {
    EXPECT_EQ(line->data[line->size], '\0');
    lines.emplace_back(line->data, line->size);
  }
  auto tail = buffer.terminated_rest();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->data[tail->size], '\0');
  EXPECT_EQ(std::string(tail->data, tail->size), text.substr(9));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r"}));
  EXPECT_FALSE(buffer.terminated_rest());
}

// A shared line stays as it was while the buffer reads on: the next lines go after it, and when
// room runs out the buffer moves to new storage instead of moving or reusing the shared one.
// Once no holder is left, the storage is used from the front again.
TEST(LineBufferTest, SharedLinesStayWhileTheBufferReadsOn) {
  LineBuffer buffer;
  const std::string first(LineBuffer::kInitialCapacity / 4, 'a');
  ASSERT_EQ(feed(buffer, {first + "\n"}).lines.size(), 1u);
  const char* const storage = buffer.share().get();
  std::shared_ptr<const char> holder = buffer.share();

  const std::string later(3 * LineBuffer::kInitialCapacity, 'b');
  const Collected collected = feed(buffer, {"c\n", later + "\n"});
  ASSERT_EQ(collected.lines.size(), 2u);
  EXPECT_TRUE(collected.lines[1] == later + "\n");
  EXPECT_TRUE(std::string_view(storage, first.size()) == first);
  EXPECT_EQ(storage[first.size() + 1], 'c');
  EXPECT_NE(buffer.share().get(), storage);

  const char* const current = buffer.share().get();
  holder = buffer.share();
  holder.reset();
  EXPECT_EQ(feed(buffer, {"z\n"}).lines, std::vector<std::string>{"z\n"});
  EXPECT_EQ(buffer.share().get(), current);
  EXPECT_EQ(current[0], 'z');
}

}  // namespace
}  // namespace kelto::client
