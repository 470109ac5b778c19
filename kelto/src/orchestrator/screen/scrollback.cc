#include "orchestrator/screen/scrollback.h"

#include <utility>

namespace kelto::orchestrator {

size_t Scrollback::memory_bytes() const {
  size_t bytes = lines_.capacity() * sizeof(Line) + spare_.capacity() + built_text_.capacity() +
                 built_layout_.capacity();
  for (const Block& block : blocks_) bytes += block.bytes.capacity();
  return bytes;
}

ScrolledLine Scrollback::view(const Line& line) const {
  const std::string_view bytes(blocks_[line.block - first_block_].bytes);
  return {bytes.substr(line.offset, line.text_size),
          bytes.substr(size_t{line.offset} + line.text_size, line.layout_size),
          {line.wraps, line.blanks}};
}

void Scrollback::push(std::string_view text, std::string_view layout, LineEnd end) {
  if (capacity_ == 0) return;
  if (count_ == capacity_) drop_oldest();
  Block& block = room_for(text.size() + layout.size());
  const Line line{first_block_ + blocks_.size() - 1,
                  static_cast<uint32_t>(block.bytes.size()),
                  static_cast<uint32_t>(text.size()),
                  static_cast<uint16_t>(layout.size()),
                  end.blanks,
                  end.wraps};
  block.bytes.append(text);
  block.bytes.append(layout);
  ++block.lines;
  if (count_ == lines_.size()) {
    // Still growing: the ring is in order, first_ == 0.
    lines_.push_back(line);
  } else {
    lines_[slot(count_)] = line;
  }
  ++count_;
  text_bytes_ += text.size();
}

Scrollback::Block& Scrollback::room_for(size_t size) {
  if (!blocks_.empty()) {
    Block& newest = blocks_.back();
    if (newest.bytes.capacity() - newest.bytes.size() >= size) return newest;
    // An empty newest block is too small for this line: grow it rather than leave it empty.
    if (newest.lines == 0) {
      newest.bytes.clear();
      newest.bytes.reserve(std::max(size, block_bytes_));
      return newest;
    }
  }
  Block& block = blocks_.emplace_back();
  if (spare_.capacity() >= size) block.bytes = std::exchange(spare_, std::string());
  block.bytes.clear();
  block.bytes.reserve(std::max(size, block_bytes_));
  return block;
}

void Scrollback::drop_oldest() {
  const Line& line = lines_[first_];
  text_bytes_ -= line.text_size;
  --block_of(line).lines;
  first_ = slot(1);
  --count_;
  // Lines are in the order of their blocks: blocks before the oldest line's are empty.
  while (blocks_.size() > 1 && blocks_.front().lines == 0) {
    spare_ = std::move(blocks_.front().bytes);
    blocks_.pop_front();
    ++first_block_;
  }
}

void Scrollback::drop_newest(const Line& line) {
  text_bytes_ -= line.text_size;
  // The newest line is the last thing written to the newest block.
  Block& block = block_of(line);
  block.bytes.resize(line.offset);
  --block.lines;
  --count_;
}

}  // namespace kelto::orchestrator
