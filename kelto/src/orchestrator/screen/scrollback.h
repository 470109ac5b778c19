// The lines that scrolled off the top of a screen, oldest first, at most `capacity` of them.
// Their bytes are packed one after another into large blocks, so that steady scrolling writes
// memory in order and a line costs little more than its text; a block whose lines have all been
// dropped is used again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::orchestrator {

// How a line ends: whether the terminal wrapped it onto the next line (see line_wraps.h), and how
// many blanks it has after its text up to the last cell written, which its text is trimmed of
// but which belong to the line the program wrote when it wraps.
struct LineEnd {
  bool wraps = false;
  uint16_t blanks = 0;
};

// A line that scrolled off the top. `layout` is empty when every cell holds one code point and
// is one column wide (the usual case); otherwise it has one byte per cell (see text.h), so
// the line can go back to the emulator on resize. Valid until the scrollback next changes.
struct ScrolledLine {
  std::string_view text;
  std::string_view layout;
  LineEnd end;
};

class Scrollback {
 public:
  explicit Scrollback(size_t capacity)
      : capacity_(capacity), block_bytes_(std::clamp<size_t>(capacity * 16, 4 << 10, 64 << 10)) {}

  size_t size() const { return count_; }
  size_t text_bytes() const { return text_bytes_; }
  size_t memory_bytes() const;
  ScrolledLine operator[](size_t i) const { return view(lines_[slot(i)]); }

  // Adds the newest line, dropping the oldest when full.
  void push(std::string_view text, std::string_view layout = {}, LineEnd end = {});
  // The same for a line built by fill(text, layout), given two empty strings to append to, that
  // returns how the line ends.
  template <class Fill>
  void push_built(Fill&& fill) {
    if (capacity_ == 0) return;
    built_text_.clear();
    built_layout_.clear();
    const LineEnd end = fill(built_text_, built_layout_);
    push(built_text_, built_layout_, end);
  }
  // Marks the i-th oldest line as wrapped onto the next.
  void set_wraps(size_t i) { lines_[slot(i)].wraps = true; }

  // Hands the newest line to use(line) and removes it; false when there is none.
  template <class Use>
  bool pop(Use&& use) {
    if (count_ == 0) return false;
    const Line& line = lines_[slot(count_ - 1)];
    use(view(line));
    drop_newest(line);
    return true;
  }

 private:
  // Where a line's bytes are: its text, then its layout.
  struct Line {
    uint64_t block;  // counted from the first block ever made
    uint32_t offset;
    uint32_t text_size;
    uint16_t layout_size;  // one byte a cell, at most the widest screen
    uint16_t blanks;
    bool wraps;
  };
  struct Block {
    std::string bytes;  // its capacity is what the block holds
    size_t lines = 0;   // kept lines in it
  };

  // The place in lines_ of the i-th oldest line (i < lines_.size()).
  size_t slot(size_t i) const {
    const size_t at = first_ + i;
    return at < lines_.size() ? at : at - lines_.size();
  }
  ScrolledLine view(const Line& line) const;
  Block& block_of(const Line& line) { return blocks_[line.block - first_block_]; }
  // Appends `size` bytes' room to the newest block, starting a block when it has too little.
  Block& room_for(size_t size);
  void drop_oldest();
  void drop_newest(const Line& line);

  size_t capacity_;
  size_t block_bytes_;       // room for some hundreds of usual lines, fewer when few are kept
  std::vector<Line> lines_;  // a ring starting at first_; grows up to capacity_, then stays
  size_t first_ = 0;
  size_t count_ = 0;
  std::deque<Block> blocks_;
  uint64_t first_block_ = 0;  // the number of blocks_.front()
  std::string spare_;         // the bytes of the last block given up, for the next one
  size_t text_bytes_ = 0;
  std::string built_text_;
  std::string built_layout_;
};

}  // namespace kelto::orchestrator
